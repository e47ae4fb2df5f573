#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "csv_log.h"
#include "event_fields.h"
#include "live_display.h"
#include "port_state.h"

namespace padstation {

namespace {

// Ctrl-C, SIGTERM and SIGHUP reach the loop through this pipe.
int gSignalPipe[2] = {-1, -1};

void onSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void installSignals() {
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

uint64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The catalogue message and the explanation of a failure, in one field.
std::string failureText(const EventFields& e) {
  std::string text;
  if (e.has("message")) text = std::to_string(e.number("message")) + ": " + e.text("text");
  const std::string explanation = e.text("explanation");
  if (!explanation.empty()) text += (text.empty() ? "" : " | ") + explanation;
  return text;
}

class Station {
public:
  explicit Station(const StationSettings& s)
      : s_(s), ports_(s.ports.size()), display_(!s.plain && isatty(STDOUT_FILENO), ports_) {}

  int run();

private:
  void startPorts();
  void pollOnce();
  void onSignalByte();
  void onEvents(PortState& p);
  void apply(PortState& p, const EventFields& e);
  void onResult(PortState& p, const EventFields& e);
  void onEnd(PortState& p, const EventFields& e);
  void finish(PortState& p);
  void record(PortState& p, const std::string& result, long long durationMs, const std::string& message);
  void summary(uint64_t startMs) const;
  bool anyRunning() const;

  const StationSettings& s_;
  std::vector<PortState> ports_;
  LiveDisplay display_;
  CsvLog csv_;
  int signal_ = 0;
  // When each port's box in progress opened its port, on our clock (the
  // end event a signal leaves has no time of its own).
  std::vector<uint64_t> boxStartMs_;
  long long boxMs(size_t i) const { return static_cast<long long>(nowMs() - boxStartMs_[i]); }
};

void Station::startPorts() {
  boxStartMs_.assign(ports_.size(), 0);
  for (size_t i = 0; i < ports_.size(); ++i) {
    PortState& p = ports_[i];
    p.label = s_.ports[i];
    p.device = s_.devices[i];
    std::string error;
    p.running = p.child.start(s_, i, error);
    if (!p.running) {
      std::fprintf(stderr, "padstation: %s: %s\n", p.label.c_str(), error.c_str());
      record(p, "failed", 0, "update not started: " + error);
      ++p.failed;
      p.phase = "not started";
    }
  }
}

void Station::record(PortState& p, const std::string& result, long long durationMs, const std::string& message) {
  csv_.write(BoxRow{p.label, p.device, p.version, s_.image, result, durationMs, message});
}

void Station::onResult(PortState& p, const EventFields& e) {
  const size_t i = static_cast<size_t>(&p - ports_.data());
  p.boxOpen = false;
  p.percent = -1;
  const long long durationMs = e.number("duration_ms", boxMs(i));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(durationMs) / 1000.0);
  if (e.flag("ok")) {
    ++p.ok;
    record(p, "ok", durationMs, "");
    p.last = std::string("ok ") + seconds;
    const bool another = s_.boxesPerPort == 0 || p.ok < s_.boxesPerPort;
    p.phase = another ? "next box" : "done";
    p.child.answer(another);
  } else {
    ++p.failed;
    const std::string message = failureText(e);
    record(p, "failed", durationMs, message);
    p.last = "failed: " + message;
    p.phase = "failed";
  }
}

// The run's end: a box it left unfinished is recorded here (interrupted,
// or failed before its result, such as a port that would not open).
void Station::onEnd(PortState& p, const EventFields& e) {
  const size_t i = static_cast<size_t>(&p - ports_.data());
  p.exitCode = static_cast<int>(e.number("code", -1));
  const long long durationMs = p.boxOpen ? boxMs(i) : 0;
  if (e.flag("interrupted")) {
    if (p.boxOpen) {
      ++p.interrupted;
      record(p, "interrupted", durationMs, "interrupted (exit status " + std::to_string(p.exitCode) + ")");
      p.last = "interrupted";
    }
  } else if (p.exitCode != 0 && (p.boxOpen || e.has("message") || e.has("explanation"))) {
    ++p.failed;
    const std::string message = failureText(e);
    record(p, "failed", durationMs, message);
    p.last = "failed: " + message;
  }
  p.boxOpen = false;
  p.percent = -1;
  p.phase = "ended, status " + std::to_string(p.exitCode);
}

void Station::apply(PortState& p, const EventFields& e) {
  const size_t i = static_cast<size_t>(&p - ports_.data());
  const std::string& event = e.event();
  if (event == "port") {
    p.boxOpen = true;
    p.version.clear();
    p.phase = "connecting";
    p.percent = -1;
    boxStartMs_[i] = nowMs();
  } else if (event == "box") {
    p.version = e.text("version");
    p.phase = "bootloader " + p.version;
  } else if (event == "procedure") {
    p.phase = e.text("procedure");
  } else if (event == "progress") {
    p.phase = "transfer";
    p.percent = static_cast<int>(e.number("percent"));
  } else if (event == "waiting") {
    p.phase = waitingPhase(e);
    p.percent = -1;
  } else if (event == "result") {
    onResult(p, e);
  } else if (event == "end") {
    onEnd(p, e);
  }
}

void Station::onEvents(PortState& p) {
  std::vector<std::string> lines;
  const bool more = p.child.readEvents(lines);
  for (const std::string& line : lines) {
    if (const auto e = EventFields::parse(line)) apply(p, *e);
    display_.event(p, line);
  }
  if (!more) finish(p);
}

// The events have ended: the program is ending. A run that ended without
// its end event (killed) leaves its box failed.
void Station::finish(PortState& p) {
  const int status = p.child.wait();
  p.running = false;
  if (p.exitCode < 0) {
    p.exitCode = status;
    if (p.boxOpen) {
      ++p.failed;
      record(p, "failed", boxMs(static_cast<size_t>(&p - ports_.data())), "update ended with status " + std::to_string(status) + " without a result");
    }
    p.boxOpen = false;
    p.phase = "ended, status " + std::to_string(status);
  }
}

void Station::onSignalByte() {
  unsigned char byte = 0;
  while (::read(gSignalPipe[0], &byte, 1) == 1) {
    signal_ = byte;
    // Each update gives its port back and ends with 128 + the signal.
    for (PortState& p : ports_)
      if (p.running) p.child.signal(byte);
  }
}

bool Station::anyRunning() const {
  for (const PortState& p : ports_)
    if (p.running) return true;
  return false;
}

void Station::pollOnce() {
  std::vector<pollfd> fds = {{gSignalPipe[0], POLLIN, 0}};
  std::vector<PortState*> owners = {nullptr};
  for (PortState& p : ports_)
    if (p.running) {
      fds.push_back({p.child.eventsFd(), POLLIN, 0});
      owners.push_back(&p);
    }
  const int ready = poll(fds.data(), fds.size(), display_.msUntilDraw(nowMs()));
  if (ready > 0) {
    if (fds[0].revents & POLLIN) onSignalByte();
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) onEvents(*owners[i]);
  }
  display_.draw(nowMs());
}

void Station::summary(uint64_t startMs) const {
  int ok = 0, failed = 0, interrupted = 0;
  for (const PortState& p : ports_) {
    ok += p.ok;
    failed += p.failed;
    interrupted += p.interrupted;
  }
  std::printf("padstation: %zu ports, %d boxes: %d ok, %d failed, %d interrupted\n", ports_.size(),
              ok + failed + interrupted, ok, failed, interrupted);
  for (const PortState& p : ports_)
    std::printf("  %-20s %4d boxes %4d ok %4d failed %4d interrupted  (update status %d)\n", p.label.c_str(),
                p.boxes(), p.ok, p.failed, p.interrupted, p.exitCode);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::printf("padstation: log %s; station CPU %.3f s user, %.3f s system in %.1f s\n", s_.csvPath.c_str(),
              seconds(self.ru_utime), seconds(self.ru_stime), static_cast<double>(nowMs() - startMs) / 1000.0);
  std::fflush(stdout);
}

int Station::run() {
  std::string error;
  if (!csv_.open(s_.csvPath, error)) {
    std::fprintf(stderr, "padstation: %s\n", error.c_str());
    return 2;
  }
  installSignals();
  const uint64_t startMs = nowMs();
  startPorts();
  display_.draw(nowMs(), true);
  while (anyRunning()) pollOnce();
  display_.draw(nowMs(), true);
  summary(startMs);
  if (signal_ != 0) return 128 + signal_;
  for (const PortState& p : ports_)
    if (p.failed > 0 || p.interrupted > 0 || p.exitCode != 0) return 1;
  return 0;
}

}  // namespace

int runStation(const StationSettings& settings) { return Station(settings).run(); }

}  // namespace padstation
