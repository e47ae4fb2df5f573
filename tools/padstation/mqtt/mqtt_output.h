#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "core/station_output.h"

struct mosquitto;

namespace padstation {

// Where the station publishes for the line: --mqtt mqtt[s]://HOST[:PORT],
// --mqtt-ca FILE, --mqtt-auth FILE (user on the first line, password on
// the second).
struct MqttSettings {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string caFile;
  std::string user;
  std::string password;
  std::string station;  // the station's name as given (made topic-safe here)
  // QoS 1 messages not yet acknowledged beyond which events are dropped
  // (states and rows wait instead).
  size_t maxUnacknowledged = 1000;
  // Rows kept while the broker is away; beyond, the oldest are dropped.
  size_t maxRowsWaiting = 10000;
  // The first reconnection after this many seconds, doubling up to the maximum.
  unsigned reconnectDelaySeconds = 1;
  unsigned reconnectDelayMaxSeconds = 30;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); false and
// `error` on anything else.
bool parseMqttUrl(const std::string& url, MqttSettings& settings, std::string& error);
// The user and password of --mqtt-auth FILE.
bool readMqttAuth(const std::string& path, MqttSettings& settings, std::string& error);

// The user, password and TLS of `settings` on a libmosquitto client;
// false and `error` where they cannot be used.
bool configureMqttClient(struct mosquitto* mosq, const MqttSettings& settings, std::string& error);

// A name as one level of a topic: letters, digits, '-', '_' and '.' kept,
// every other byte (the '/' of a device path, '+', '#', spaces) made '_',
// leading and trailing '_' dropped: "/dev/ttyUSB0" -> "dev_ttyUSB0".
std::string topicSafe(std::string_view name);
// Every port's topic level, unique within the station: a name that is
// already taken gets "-2", "-3".
std::vector<std::string> portTopics(const std::vector<PortView>& ports);

// Publishes the station for the line (libmosquitto, its own loop thread):
//   padload/STATION/PORT/event   every status event of the port (QoS 1)
//   padload/STATION/PORT/state   the port's state, retained (QoS 1)
//   padload/STATION/record       every box's row (QoS 1)
//   padload/STATION/online       true, retained; false as the last will
// Without the broker the station goes on: events are dropped, the latest
// states and the rows wait (rows bounded) and go out on reconnection.
class MqttOutput : public StationOutput {
public:
  // Starts connecting (in the background); nothing (and `error`) only
  // where the settings themselves are wrong (a CA file that cannot be used).
  static std::unique_ptr<MqttOutput> start(MqttSettings settings, std::string& error);
  ~MqttOutput() override;

  void started(const StationInfo& info) override;
  void event(const PortView& port, const std::string& eventLine) override;
  void changed(const PortView& port) override;
  void recorded(const BoxRow& row) override;
  void ending(unsigned graceMs) override;
  std::vector<std::string> summary() const override;
  std::vector<std::string> takeNotices() override;

  // The station's topic prefix: "padload/STATION".
  const std::string& prefix() const { return prefix_; }

private:
  explicit MqttOutput(MqttSettings settings);
  static void onConnect(struct mosquitto*, void* self, int rc);
  static void onDisconnect(struct mosquitto*, void* self, int rc);
  static void onPublish(struct mosquitto*, void* self, int mid);

  std::string portTopic(size_t index) const;
  void setPortLocked(const PortView& port);
  bool publishLocked(const std::string& topic, const std::string& payload, bool retain);
  void flushLocked();
  void noticeLocked(std::string text);

  MqttSettings settings_;
  std::string prefix_;
  std::string where_;  // host:port, for the operator's notices
  struct mosquitto* mosq_ = nullptr;
  bool loopStarted_ = false;

  mutable std::mutex mutex_;
  std::condition_variable acked_;
  bool connected_ = false;
  bool everConnected_ = false;
  bool saidAway_ = false;
  bool ending_ = false;
  std::vector<std::string> topics_;  // per port index
  std::vector<std::string> states_;  // the latest state per port, JSON
  std::vector<bool> stateDirty_;
  std::deque<std::string> rowsWaiting_;
  size_t unacknowledged_ = 0;
  uint64_t eventsDropped_ = 0;
  uint64_t eventsDroppedReported_ = 0;
  uint64_t rowsDropped_ = 0;
  uint64_t rowsPublished_ = 0;
  std::vector<std::string> notices_;
};

}  // namespace padstation
