/*
 * Runs a real mosquitto broker on a loopback port with a generated configuration, a mosquitto_sub
 * process whose output the test reads, and a TCP relay driven by a thread of its own. The broker
 * gets its port by binding to port 0 and retries when startup never reports that it runs. The
 * gate's thread polls a wake pipe, the listener and every relayed socket. open() and close() set
 * an atomic flag and then write a byte to the pipe so the thread looks at the flag again; the
 * destructor sets stop_ the same way before joining.
 */
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <map>
#include <sstream>

namespace padload::test {

// The kernel picks a free port for a bind to port 0; getsockname reads it back before the socket
// is closed. Any failure gives 0, which startOn rejects.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

MqttBroker::MqttBroker(const TempDir& dir, int port) : dir_(dir) {
  // Up to ten attempts. A fixed `port` is tried every time; with 0 each attempt draws a fresh
  // port. If all fail, process_ stays null and running() is false.
  for (int attempt = 0; attempt < 10; ++attempt)
    if (startOn(port ? port : freeLoopbackPort())) return;
  ADD_FAILURE() << "mosquitto did not start";
}

bool MqttBroker::startOn(int port) {
  if (port <= 0) return false;
  const std::string config = dir_.path("mosquitto.conf");
  writeFile(config, "listener " + std::to_string(port) + " 127.0.0.1\n"
                    "allow_anonymous true\n"
                    "persistence false\n"
                    "log_dest stderr\n"
                    "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n");
  process_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config});
  // It says it runs once it listens; a port taken meanwhile ends it at once.
  if (process_->collectErr(" running", 10000)) {
    // port_ changes only on success, so restart() reuses the last port that started.
    port_ = port;
    return true;
  }
  // Destroying the Process kills and reaps a child that has not ended.
  process_.reset();
  return false;
}

void MqttBroker::kill() {
  if (!process_) return;
  ::kill(process_->pid(), SIGKILL);
  // Reaps the killed broker and drains its pipes, so no zombie stays behind before the Process is
  // dropped.
  process_->exitCode();
  process_.reset();
}

bool MqttBroker::restart() {
  // The port may stay in TIME_WAIT a moment; mosquitto binds with SO_REUSEADDR.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (startOn(port_)) return true;
  // After five failed starts process_ is null and running() is false.
  return false;
}

MqttSubscriber::MqttSubscriber(const MqttBroker& broker, const std::string& topic)
    : process_({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic, "-v",
                "-d", "-q", "1"}) {
  // -d says when the subscription stands: nothing sent after it is missed
  // (stdbuf: its lines as they come, not when a pipe's buffer is full).
  process_.collect("Subscribed", 10000);
}

// Counts occurrences that do not overlap anywhere on stdout, the -d debug lines included.
bool MqttSubscriber::waitFor(const std::string& text, int times, int limitMs) {
  return process_.collect(text, limitMs, times);
}

// Only lines that begin with "padload/" are kept. This drops the -d debug lines and also any
// message on another topic.
std::string MqttSubscriber::messages() const {
  std::istringstream in(process_.out);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("padload/", 0) == 0) out += line + "\n";
  return out;
}

namespace {

// Returns a connected socket or -1; a socket whose connect fails is closed first.
int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// The listener takes an ephemeral loopback port. open_ starts false, so until open() every
// accepted connection is closed at once.
TcpGate::TcpGate(int targetPort) : targetPort_(targetPort) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "the gate cannot listen";
  port_ = ntohs(a.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
  thread_ = std::thread([this] { run(); });
}

TcpGate::~TcpGate() {
  // stop_ is set before the wake byte, so the thread sees it when poll returns. It then drops all
  // pairs before it exits.
  stop_ = true;
  if (write(wake_[1], "x", 1) != 1) ADD_FAILURE() << "the gate's thread cannot be woken";
  thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
}

void TcpGate::open() {
  open_ = true;
  if (write(wake_[1], "o", 1) != 1) ADD_FAILURE() << "the gate's thread cannot be woken";
}

void TcpGate::close() {
  open_ = false;
  if (write(wake_[1], "c", 1) != 1) ADD_FAILURE() << "the gate's thread cannot be woken";
}

void TcpGate::run() {
  // Each fd maps to its partner in both directions, so drop() closes and erases the whole pair
  // from either side.
  std::map<int, int> peer;  // both directions of every relayed connection
  auto drop = [&](int fd) {
    const int other = peer[fd];
    ::close(fd);
    ::close(other);
    peer.erase(fd);
    peer.erase(other);
  };
  while (!stop_) {
    // The poll set is rebuilt on each pass because the pairs change. Index 0 is the wake pipe, 1
    // the listener, and the rest are relayed sockets.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char c[16];
      (void)!read(wake_[0], c, sizeof c);
      if (!open_)
        while (!peer.empty()) drop(peer.begin()->first);
    }
    if (fds[1].revents) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // When the gate is closed, or the target refuses, the accepted client is closed at once, so
      // the client sees its connection end.
      const int server = open_ && client >= 0 ? connectLoopback(targetPort_) : -1;
      if (server < 0) {
        if (client >= 0) ::close(client);
      } else {
        peer[client] = server;
        peer[server] = client;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // A socket may already have been dropped earlier in this pass as the partner of another.
      if (!fds[i].revents || !peer.count(fds[i].fd)) continue;
      char buffer[16384];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // End of stream, a read error or a short write ends both directions of the pair.
      if (n <= 0 || write(peer[fds[i].fd], buffer, size_t(n)) != n) drop(fds[i].fd);
    }
  }
  while (!peer.empty()) drop(peer.begin()->first);
}

}  // namespace padload::test
