#include "outputs.h"

#include "csv/csv_log.h"
#include "display/live_display.h"
#include "mqtt/mqtt_output.h"
#include "page/page_output.h"
#include "record/record_output.h"

namespace padstation {

namespace {

bool addMqtt(const StationSettings& s, OutputList& outputs, std::string& error) {
  if (s.mqttUrl.empty()) {
    if (!s.mqttCaFile.empty() || !s.mqttAuthFile.empty()) error = "--mqtt-ca and --mqtt-auth need --mqtt URL";
    return s.mqttCaFile.empty() && s.mqttAuthFile.empty();
  }
  MqttSettings mqtt;
  if (!parseMqttUrl(s.mqttUrl, mqtt, error)) return false;
  mqtt.caFile = s.mqttCaFile;
  if (!s.mqttAuthFile.empty() && !readMqttAuth(s.mqttAuthFile, mqtt, error)) return false;
  mqtt.station = s.station;
  auto out = MqttOutput::start(mqtt, error);
  if (!out) return false;
  outputs.push_back(std::move(out));
  return true;
}

}  // namespace

bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error) {
  // The log first: its summary line comes before the display's.
  auto csv = openCsvOutput(s.csvPath, error);
  if (!csv) return false;
  outputs.push_back(std::move(csv));
  if (!s.noRecord) {
    auto record = record::RecordOutput::open({.record = s.record, .spool = s.spool}, error);
    if (!record) return false;
    outputs.push_back(std::move(record));
  }
  outputs.push_back(makeLiveDisplay(out, s.plain));
  return addPageOutput(s, outputs, error) && addMqtt(s, outputs, error);
}

}  // namespace padstation
