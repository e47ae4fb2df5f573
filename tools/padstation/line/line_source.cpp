/*
 * Follows the line's stations over MQTT on libmosquitto's thread. start creates and configures a
 * client that carries this LineSource as its user data. onConnect subscribes. onMessage splits
 * each topic into levels and sends online flags and port states to the page model, and rows to
 * LineRows.
 */
#include "line_source.h"

#include <mosquitto.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "core/view_json.h"

namespace padstation {

namespace {

// Splits on every slash and keeps empty levels: "padload/st1/0/state" gives padload, st1, 0,
// state.
std::vector<std::string> levels(const std::string& topic) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t slash = topic.find('/', at);
    out.push_back(topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

}  // namespace

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::unique_ptr<LineSource> LineSource::start(const MqttSettings& s, PageModel& model, LineRows& rows,
                                              std::string& error) {
  mosquitto_lib_init();
  std::unique_ptr<LineSource> out(new LineSource(model, rows));
  // The process id keeps two padline processes on one host from presenting the same client id to
  // the broker.
  const std::string clientId = "padline-" + std::to_string(::getpid());
  // A clean session keeps no subscriptions across connections, which is why onConnect subscribes
  // each time.
  out->mosq_ = mosquitto_new(clientId.c_str(), true, out.get());
  if (!out->mosq_) {
    error = "MQTT: no client could be made";
    return nullptr;
  }
  if (!configureMqttClient(out->mosq_, s, error)) return nullptr;
  mosquitto_connect_callback_set(out->mosq_, &LineSource::onConnect);
  mosquitto_message_callback_set(out->mosq_, &LineSource::onMessage);
  mosquitto_reconnect_delay_set(out->mosq_, s.reconnectDelaySeconds, s.reconnectDelayMaxSeconds, true);
  // The result is not checked: a failed first attempt is retried by the loop started next.
  mosquitto_connect_async(out->mosq_, s.host.c_str(), s.port, 30);  // the loop retries
  if (mosquitto_loop_start(out->mosq_) != MOSQ_ERR_SUCCESS) {
    error = "MQTT: the client's thread cannot be started";
    return nullptr;
  }
  return out;
}

LineSource::~LineSource() {
  if (!mosq_) return;
  // Disconnect first; loop_stop then waits for the client's thread before the client is freed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void LineSource::onConnect(struct mosquitto* mosq, void*, int rc) {
  if (rc != 0) return;
  for (const char* topic : {"padload/+/online", "padload/+/+/state", "padload/+/record"})
    mosquitto_subscribe(mosq, nullptr, topic, 1);
}

void LineSource::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* line = static_cast<LineSource*>(self);
  const auto l = levels(m->topic);
  // The payload has no terminator, so it is copied by its length.
  const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  if (l.size() < 3 || l[0] != "padload") return;
  const std::string& station = l[1];
  if (l.size() == 3 && l[2] == "online") {
    // Any payload other than exactly "true" marks the station offline.
    line->model_.online(station, payload == "true", utcNow());
  } else if (l.size() == 3 && l[2] == "record") {
    BoxRow row;
    if (rowFromJson(payload, row)) line->rows_.add(row);
  } else if (l.size() == 4 && l[3] == "state") {
    PortView port;
    // An index far beyond any station's ports is a mistake, not a reason
    // to make a million tiles.
    if (portFromJson(payload, port) && port.index < 1024) line->model_.port(station, port);
  }
}

}  // namespace padstation
