#include "outputs.h"

#include "mqtt/mqtt_output.h"
#include "page/page_output.h"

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
  // What may refuse the start first; MQTT's client once nothing can
  // (a refused station must not say "online").
  OutputList views;
  MqttSettings mqtt;
  if (!addPageOutput(s, views, error) || !readMqttSettings(s, mqtt, error)) return false;
  if (!addFilesAndDisplay(s, out, outputs, error)) return false;
  for (auto& view : views) outputs.push_back(std::move(view));
  if (!s.mqttUrl.empty()) {
    auto client = MqttOutput::start(mqtt, error);
    if (!client) return false;
    outputs.push_back(std::move(client));
  }
  return true;
}

}  // namespace padstation
