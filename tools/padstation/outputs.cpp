#include "outputs.h"

#include "csv/csv_log.h"
#include "display/live_display.h"
#include "mqtt/mqtt_output.h"
#include "page/page_output.h"
#include "record/record_output.h"

namespace padstation {

namespace {

// The broker's settings from the options; false with the reason. Read
// before anything starts, the client started once nothing else can refuse
// the start (a refused station must not say "online" as this station).
bool readMqttSettings(const StationSettings& s, MqttSettings& mqtt, std::string& error) {
  if (s.mqttUrl.empty()) {
    if (!s.mqttCaFile.empty() || !s.mqttAuthFile.empty()) error = "--mqtt-ca and --mqtt-auth need --mqtt URL";
    return s.mqttCaFile.empty() && s.mqttAuthFile.empty();
  }
  if (!parseMqttUrl(s.mqttUrl, mqtt, error)) return false;
  mqtt.caFile = s.mqttCaFile;
  if (!s.mqttAuthFile.empty() && !readMqttAuth(s.mqttAuthFile, mqtt, error)) return false;
  mqtt.station = s.station;
  return true;
}

}  // namespace

bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error) {
  // What may refuse the start comes first, the files after it: a start
  // refused for the page, MQTT's settings or the record leaves no empty
  // log behind.
  OutputList views;
  MqttSettings mqtt;
  if (!addPageOutput(s, views, error) || !readMqttSettings(s, mqtt, error)) return false;
  std::unique_ptr<StationOutput> record;
  if (!s.noRecord) {
    record = record::RecordOutput::open({.record = s.record, .spool = s.spool}, error);
    if (!record) return false;
  }
  auto csv = openCsvOutput(s.csvPath, error);
  if (!csv) return false;
  if (!s.mqttUrl.empty()) {
    auto client = MqttOutput::start(mqtt, error);
    if (!client) return false;
    views.push_back(std::move(client));
  }
  // The log first: its summary line comes before the display's.
  outputs.push_back(std::move(csv));
  if (record) outputs.push_back(std::move(record));
  outputs.push_back(makeLiveDisplay(out, s.plain));
  for (auto& view : views) outputs.push_back(std::move(view));
  return true;
}

}  // namespace padstation
