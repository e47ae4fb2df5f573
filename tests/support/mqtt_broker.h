#pragma once
// A real MQTT broker (mosquitto) for one test, on a loopback port of its
// own, and an independent client (mosquitto_sub) that prints every message.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test_files.h"

namespace padload::test {

// A port nothing listens on now: bound to port 0, read and closed. Another
// program may take it before the caller does, so callers retry.
int freeLoopbackPort();

class MqttBroker {
public:
  // Starts mosquitto with its own configuration in `dir` (loopback only,
  // anonymous, no persistence) on a free port, retrying with another port
  // when that one was taken meanwhile. `port` 0: any.
  explicit MqttBroker(const TempDir& dir, int port = 0);
  bool running() const { return process_ != nullptr; }
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  // kill -9: the clients see the connection drop.
  void kill();
  // Starts again on the same port (the clients reconnect there).
  bool restart();

private:
  bool startOn(int port);

  const TempDir& dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// mosquitto_sub -v on `topic`: every message as "TOPIC PAYLOAD" on a line.
class MqttSubscriber {
public:
  MqttSubscriber(const MqttBroker& broker, const std::string& topic = "padload/#");
  // Waits until `text` has been seen `times` times in the messages.
  bool waitFor(const std::string& text, int times = 1, int limitMs = 15000);
  // The message lines so far ("TOPIC PAYLOAD").
  std::string messages() const;

private:
  Process process_;
};

// A gate between a client and a server on loopback: while open it relays
// every connection to `targetPort`; closed, it ends the relayed connections
// and ends every new one at once (a server that is away). A test stages the
// order of reconnections with it: the program under test reaches the broker
// only once the test's own client is in.
class TcpGate {
public:
  explicit TcpGate(int targetPort);
  ~TcpGate();
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  void open();
  void close();

private:
  void run();

  int targetPort_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace padload::test
