/*
 * Publishes the station to an MQTT broker through libmosquitto. Its loop thread runs the static
 * callbacks while the station's calls come from elsewhere, so one mutex guards all shared state.
 * States are kept per port with a dirty flag and rows wait in a bounded deque. flushLocked sends
 * them while the client is connected and fewer QoS 1 messages than the limit are unacknowledged,
 * and each acknowledgment in onPublish frees a slot and flushes again. Events are published only
 * when a slot is free and are otherwise counted as dropped. ending drains within a grace period,
 * then says offline and stops the thread.
 */
#include "mqtt_output.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "core/view_json.h"

namespace padstation {

namespace {

// The broker uses this keep-alive to decide the client is gone and then publishes its will.
constexpr int kKeepAliveSeconds = 30;

// A function-local static is initialized once, even under concurrent calls, so mosquitto_lib_init
// runs only on the first start.
void initLibrary() {
  static const int once = [] {
    mosquitto_lib_init();
    return 0;
  }();
  (void)once;
}

std::string hostName() {
  // One byte is held back so the name stays terminated even if gethostname truncates without a
  // terminator; a failure or an empty name gives "station".
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "station";
  return name;
}

}  // namespace

bool parseMqttUrl(const std::string& url, MqttSettings& s, std::string& error) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    s.tls = false;
    s.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    s.tls = true;
    s.port = 8883;
  } else {
    error = url + ": not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest;
  const size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest.front() == '[';
  if (colon != std::string::npos && (!bracketed || rest.find(']') < colon)) {
    host = rest.substr(0, colon);
    const std::string portText = rest.substr(colon + 1);
    char* end = nullptr;
    // The end pointer rejects trailing text such as "80x", and the range check rejects 0, negative
    // values and anything above 65535.
    const long n = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || n < 1 || n > 65535) {
      error = url + ": " + portText + " is not a port";
      return false;
    }
    s.port = static_cast<int>(n);
  }
  if (bracketed && host.size() > 2 && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of("/@?#") != std::string::npos) {
    error = url + ": no host name";
    return false;
  }
  s.host = host;
  return true;
}

bool readMqttAuth(const std::string& path, MqttSettings& s, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::getline(in, s.user);
  std::getline(in, s.password);
  // Trailing '\r' is stripped, so a file saved with CRLF line ends gives the same user and
  // password.
  for (auto* v : {&s.user, &s.password})
    while (!v->empty() && v->back() == '\r') v->pop_back();
  if (s.user.empty()) {
    error = path + ": the first line (the user) is empty";
    return false;
  }
  return true;
}

bool configureMqttClient(struct mosquitto* mosq, const MqttSettings& s, std::string& error) {
  if (!s.user.empty() && mosquitto_username_pw_set(mosq, s.user.c_str(), s.password.c_str()) != MOSQ_ERR_SUCCESS) {
    error = "MQTT: the user and password cannot be used";
    return false;
  }
  if (s.tls) {
    const int rc = s.caFile.empty() ? mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                    : mosquitto_tls_set(mosq, s.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = (s.caFile.empty() ? std::string("MQTT: the system's certificates") : s.caFile) +
              ": cannot be used for TLS (" + mosquitto_strerror(rc) + ")";
      return false;
    }
  } else if (!s.caFile.empty()) {
    error = "--mqtt-ca " + s.caFile + ": only with mqtts://";
    return false;
  }
  return true;
}

std::string topicSafe(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    out += keep ? c : '_';
  }
  // A name made only of replaced bytes, such as "+#" becoming "__", turns into "_", so the topic
  // level is never empty.
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "_";
  out.erase(0, first);
  out.erase(out.find_last_not_of('_') + 1);
  return out;
}

std::vector<std::string> portTopics(const std::vector<PortView>& ports) {
  std::vector<std::string> topics;
  std::set<std::string> taken;
  for (const auto& p : ports) {
    const std::string base = topicSafe(p.label);
    std::string name = base;
    // Equal labels "COM3", "COM3" give "COM3" and "COM3-2"; counting goes on if an earlier label
    // already took "COM3-2".
    for (int n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n);
    taken.insert(name);
    topics.push_back(name);
  }
  return topics;
}

MqttOutput::MqttOutput(MqttSettings settings) : settings_(std::move(settings)) {
  // An empty station name takes the host's name. The prefix uses its topic-safe form, while where_
  // is only for notices.
  if (settings_.station.empty()) settings_.station = hostName();
  prefix_ = "padload/" + topicSafe(settings_.station);
  where_ = settings_.host + ":" + std::to_string(settings_.port);
}

std::unique_ptr<MqttOutput> MqttOutput::start(MqttSettings settings, std::string& error) {
  initLibrary();
  std::unique_ptr<MqttOutput> out(new MqttOutput(std::move(settings)));
  const MqttSettings& s = out->settings_;
  // The process id in the client id lets two runs of one station connect side by side. out.get()
  // is the userdata the static callbacks cast back to this object, so the object must stay where
  // the unique_ptr holds it.
  const std::string clientId = "padstation-" + topicSafe(s.station) + "-" + std::to_string(::getpid());
  out->mosq_ = mosquitto_new(clientId.c_str(), true, out.get());
  if (!out->mosq_) {
    error = "MQTT: no client could be made";
    return nullptr;
  }
  mosquitto_int_option(out->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  const std::string online = out->prefix_ + "/online";
  // The will is retained "false" at QoS 1 on the online topic, and it is set before connecting
  // because it travels with the connect.
  mosquitto_will_set(out->mosq_, online.c_str(), 5, "false", 1, true);
  if (!configureMqttClient(out->mosq_, s, error)) return nullptr;
  mosquitto_connect_callback_set(out->mosq_, &MqttOutput::onConnect);
  mosquitto_disconnect_callback_set(out->mosq_, &MqttOutput::onDisconnect);
  mosquitto_publish_callback_set(out->mosq_, &MqttOutput::onPublish);
  // Reconnection waits start at the first delay and grow exponentially up to the maximum.
  mosquitto_reconnect_delay_set(out->mosq_, s.reconnectDelaySeconds, s.reconnectDelayMaxSeconds, true);
  // A broker that is not there now is tried again by the loop thread.
  const int rc = mosquitto_connect_async(out->mosq_, s.host.c_str(), s.port, kKeepAliveSeconds);
  // A failed first connect is not fatal. saidAway_ keeps onConnect from repeating the notice and
  // makes the later success report the reconnection.
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::lock_guard lock(out->mutex_);
    out->noticeLocked("MQTT: " + out->where_ + " cannot be reached (" +
                      (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) +
                      "); the station goes on and tries again");
    out->saidAway_ = true;
  }
  // From here on the callbacks can run, so every state change must hold mutex_.
  if (mosquitto_loop_start(out->mosq_) != MOSQ_ERR_SUCCESS) {
    error = "MQTT: the client's thread cannot be started";
    return nullptr;
  }
  // The destructor disconnects and stops the thread only when this is set. After an early nullptr
  // return it only destroys the client.
  out->loopStarted_ = true;
  return out;
}

MqttOutput::~MqttOutput() {
  if (!mosq_) return;
  if (loopStarted_) {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
  }
  mosquitto_destroy(mosq_);
}

void MqttOutput::noticeLocked(std::string text) { notices_.push_back(std::move(text)); }

std::string MqttOutput::portTopic(size_t index) const {
  // Without a topic from started, the level is the 1-based index: index 4 gives "5".
  return prefix_ + "/" + (index < topics_.size() ? topics_[index] : std::to_string(index + 1));
}

// Every successful QoS 1 publish holds a slot until onPublish. A false return while disconnected
// leaves the caller's data waiting.
bool MqttOutput::publishLocked(const std::string& topic, const std::string& payload, bool retain) {
  if (!connected_) return false;
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  ++unacknowledged_;
  return true;
}

// What waited (the states, the rows) goes out while the broker takes it.
void MqttOutput::flushLocked() {
  if (!connected_) return;
  // A state skipped for lack of slots or a failed publish stays dirty for the next flush; only the
  // latest JSON of each port is ever sent.
  for (size_t i = 0; i < states_.size(); ++i) {
    if (!stateDirty_[i] || unacknowledged_ >= settings_.maxUnacknowledged) continue;
    if (publishLocked(portTopic(i) + "/state", states_[i], true)) stateDirty_[i] = false;
  }
  while (!rowsWaiting_.empty() && unacknowledged_ < settings_.maxUnacknowledged) {
    // A failed publish keeps the front row, so the rows still go out in order.
    if (!publishLocked(prefix_ + "/record", rowsWaiting_.front(), false)) break;
    rowsWaiting_.pop_front();
    ++rowsPublished_;
  }
}

void MqttOutput::onConnect(struct mosquitto*, void* self, int rc) {
  auto* out = static_cast<MqttOutput*>(self);
  const std::lock_guard lock(out->mutex_);
  // A non-zero rc is the broker's refusal, and it is reported once per outage.
  if (rc != 0) {
    if (!out->saidAway_) {
      out->noticeLocked("MQTT: " + out->where_ + " refused the connection (" + mosquitto_connack_string(rc) +
                        "); the station goes on and tries again");
      out->saidAway_ = true;
    }
    return;
  }
  out->connected_ = true;
  // The count restarts with each connection, so acknowledgments never received on the old one
  // cannot hold slots.
  out->unacknowledged_ = 0;
  if (out->saidAway_) {
    std::string text = "MQTT: connected to " + out->where_;
    // Only the drops since the last report are named, and eventsDroppedReported_ moves up to the
    // current count.
    if (out->eventsDropped_ > out->eventsDroppedReported_)
      text += "; " + std::to_string(out->eventsDropped_ - out->eventsDroppedReported_) + " events were dropped meanwhile";
    out->noticeLocked(text);
    out->eventsDroppedReported_ = out->eventsDropped_;
    out->saidAway_ = false;
  }
  out->everConnected_ = true;
  // A retained "true" replaces the will's "false" left by an earlier outage or run.
  out->publishLocked(out->prefix_ + "/online", "true", true);
  // A broker that restarted has forgotten the retained states.
  for (size_t i = 0; i < out->stateDirty_.size(); ++i) out->stateDirty_[i] = true;
  out->flushLocked();
}

// Clearing connected_ stops publishing, and the notify wakes ending so it stops waiting. An rc of
// 0 is a requested disconnect, and ending_ silences the notice while shutting down.
void MqttOutput::onDisconnect(struct mosquitto*, void* self, int rc) {
  auto* out = static_cast<MqttOutput*>(self);
  const std::lock_guard lock(out->mutex_);
  out->connected_ = false;
  out->acked_.notify_all();
  if (rc != 0 && !out->saidAway_ && !out->ending_) {
    out->noticeLocked("MQTT: the connection to " + out->where_ +
                      " was lost; the station goes on, rows wait and events are dropped until it is back");
    out->saidAway_ = true;
  }
}

void MqttOutput::onPublish(struct mosquitto*, void* self, int) {
  auto* out = static_cast<MqttOutput*>(self);
  const std::lock_guard lock(out->mutex_);
  // Each acknowledgment frees one slot, which the flush uses at once; ending then re-checks its
  // condition.
  if (out->unacknowledged_ > 0) --out->unacknowledged_;
  out->flushLocked();
  out->acked_.notify_all();
}

void MqttOutput::setPortLocked(const PortView& port) {
  // Slots for new indexes start clean and become dirty only when their state is set here.
  if (states_.size() <= port.index) {
    states_.resize(port.index + 1);
    stateDirty_.resize(port.index + 1, false);
  }
  states_[port.index] = portJson(port).text();
  stateDirty_[port.index] = true;
}

void MqttOutput::started(const StationInfo& info) {
  const std::lock_guard lock(mutex_);
  // A new port list replaces topics and states, and every port is marked dirty for the first
  // flush.
  topics_ = portTopics(info.ports);
  states_.clear();
  stateDirty_.clear();
  for (const auto& p : info.ports) setPortLocked(p);
  flushLocked();
}

void MqttOutput::event(const PortView& port, const std::string& eventLine) {
  const std::lock_guard lock(mutex_);
  // The state is updated even when the event itself is dropped.
  setPortLocked(port);
  if (connected_ && unacknowledged_ < settings_.maxUnacknowledged) {
    if (!publishLocked(portTopic(port.index) + "/event", eventLine, false)) ++eventsDropped_;
  } else {
    ++eventsDropped_;
  }
  flushLocked();
}

void MqttOutput::changed(const PortView& port) {
  const std::lock_guard lock(mutex_);
  setPortLocked(port);
  flushLocked();
}

void MqttOutput::recorded(const BoxRow& row) {
  const std::lock_guard lock(mutex_);
  rowsWaiting_.push_back(rowJson(row).text());
  // With maxRowsWaiting 10000, the 10001st row pushes out the oldest one. Only the first drop
  // gives a notice, because rowsDropped_ is tested before it is incremented.
  if (rowsWaiting_.size() > settings_.maxRowsWaiting) {
    rowsWaiting_.pop_front();
    if (rowsDropped_++ == 0)
      noticeLocked("MQTT: more than " + std::to_string(settings_.maxRowsWaiting) +
                   " rows wait for " + where_ + "; the oldest are dropped (the record keeps them)");
  }
  flushLocked();
}

void MqttOutput::ending(unsigned graceMs) {
  std::unique_lock lock(mutex_);
  ending_ = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  // The predicate flushes on each wake-up, so waiting rows go out as slots free. The wait ends
  // when everything is acknowledged, the connection is gone, or the deadline passes.
  acked_.wait_until(lock, deadline, [&] {
    flushLocked();
    return !connected_ || (rowsWaiting_.empty() && unacknowledged_ == 0);
  });
  // Going offline on purpose: the will is for a station that vanished.
  if (connected_) {
    publishLocked(prefix_ + "/online", "false", true);
    // The offline message shares the same deadline, so the whole of ending stays within graceMs.
    acked_.wait_until(lock, deadline, [&] { return !connected_ || unacknowledged_ == 0; });
  }
  // The lock is released first, because onDisconnect takes mutex_ on the loop thread, which
  // loop_stop waits for.
  lock.unlock();
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  loopStarted_ = false;
}

std::vector<std::string> MqttOutput::summary() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  if (!everConnected_) lines.push_back("padstation: MQTT: " + where_ + " was never reached");
  if (eventsDropped_) lines.push_back("padstation: MQTT: " + std::to_string(eventsDropped_) + " events not published (broker away or slow)");
  // Rows not published are those still waiting plus those dropped.
  if (!rowsWaiting_.empty() || rowsDropped_)
    lines.push_back("padstation: MQTT: " + std::to_string(rowsWaiting_.size() + rowsDropped_) +
                    " rows not published (the record keeps them)");
  return lines;
}

std::vector<std::string> MqttOutput::takeNotices() {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Swapping hands out each notice once and leaves the list empty.
  out.swap(notices_);
  return out;
}

}  // namespace padstation
