#pragma once
#include <memory>
#include <string>

#include "mqtt_output.h"
#include "line_rows.h"
#include "page_model.h"

struct mosquitto;
struct mosquitto_message;

namespace padstation {

// The line's view: every station that publishes under padload/ on one
// broker, fed into a page model (each station a group of port tiles).
// It subscribes to padload/+/online, padload/+/+/state and
// padload/+/record on libmosquitto's own thread, and again after every
// reconnection (the retained states and online flags come back with it).
class LineSource {
public:
  // Starts connecting; nothing (and `error`) where the settings are wrong.
  // The rows go through `rows` (each once, with the record's).
  static std::unique_ptr<LineSource> start(const MqttSettings& settings, PageModel& model, LineRows& rows,
                                           std::string& error);
  ~LineSource();

private:
  LineSource(PageModel& model, LineRows& rows) : model_(model), rows_(rows) {}
  static void onConnect(struct mosquitto*, void* self, int rc);
  static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);

  PageModel& model_;
  LineRows& rows_;
  struct mosquitto* mosq_ = nullptr;
};

// Now as UTC ISO 8601, to the second.
std::string utcNow();

}  // namespace padstation
