#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "csv_log.h"
#include "display_output.h"
#include "event_fields.h"
#include "live_display.h"
#include "platform/clock.h"
#include "port_state.h"

namespace padstation {

using padload::monotonicMs;

namespace {

// Ctrl-C, SIGTERM, SIGHUP and a resized terminal (SIGWINCH) reach the loop
// through this pipe.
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaction(sig, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

// The terminal's width; 0 when the output is no terminal.
int terminalColumns() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  std::string text(static_cast<size_t>(std::max(0, std::vsnprintf(nullptr, 0, format, args))), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  va_end(args);
  return text;
}

// The catalogue message, the explanation and the box's own words about a
// failure, in one field.
std::string failureText(const EventFields& e) {
  std::string text;
  if (e.has("message")) text = std::to_string(e.number("message")) + ": " + e.text("text");
  const std::string explanation = e.text("explanation");
  if (!explanation.empty()) text += (text.empty() ? "" : " | ") + explanation;
  const std::string boxWords = e.text("box_words");
  if (!boxWords.empty()) text += (text.empty() ? "box: " : " | box: ") + boxWords;
  return text;
}

class Station {
public:
  explicit Station(const StationSettings& s)
      : s_(s),
        ports_(s.ports.size()),
        out_(STDOUT_FILENO),
        err_(STDERR_FILENO),
        display_(out_, !s.plain && isatty(STDOUT_FILENO), ports_, terminalColumns()) {}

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
  std::string summary(uint64_t startMs) const;
  // A line for the operator on standard error, which never waits either.
  void complain(const std::string& line) { err_.write("padstation: " + line + "\n", false); }
  bool anyRunning() const;

  const StationSettings& s_;
  std::vector<PortState> ports_;
  DisplayOutput out_;
  DisplayOutput err_;
  LiveDisplay display_;
  CsvLog csv_;
  bool headerLost_ = false;
  int lostRows_ = 0;
  int signal_ = 0;
  // When each port's box in progress opened its port, on our clock (the
  // end event a signal leaves has no time of its own).
  std::vector<uint64_t> boxStartMs_;
  long long boxMs(size_t i) const { return static_cast<long long>(monotonicMs() - boxStartMs_[i]); }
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
      complain(p.label + ": " + error);
      record(p, "failed", 0, "update not started: " + error);
      ++p.failed;
      p.phase = "not started";
    }
  }
}

// A row that does not reach the log is reported at once: the operator
// learns of a full disk while the boxes are still at hand.
void Station::record(PortState& p, const std::string& result, long long durationMs, const std::string& message) {
  const bool updatedAsOther = !p.announced.empty() && p.announced != p.version;
  const size_t i = static_cast<size_t>(&p - ports_.data());
  // A box that ended before its port opened has no trace.
  std::string trace = tracePath(s_, i, p.boxes());
  std::error_code ec;
  if (!trace.empty() && !std::filesystem::exists(trace, ec)) trace.clear();
  const BoxRow row{p.label, p.device,   updatedAsOther ? p.announced : p.version, s_.image, result,
                   durationMs, message, updatedAsOther ? p.version : "", trace};
  std::string error;
  if (csv_.write(row, error)) return;
  ++lostRows_;
  complain(s_.csvPath + ": the row of " + p.label + "'s box (" + result + ") was not written: " + error);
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
    p.announced.clear();
    p.phase = "connecting";
    p.percent = -1;
    boxStartMs_[i] = monotonicMs();
  } else if (event == "box") {
    p.version = e.text("version");
    p.announced = e.text("announced");
    p.phase = "bootloader " + (p.announced.empty() ? p.version : p.announced + " as " + p.version);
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
    const auto e = EventFields::parse(line);
    if (e) apply(p, *e);
    display_.event(p, line, e && (e->event() == "result" || e->event() == "end"));
  }
  if (!more) finish(p);
}

// The events have ended: the program is ending. A run that ended without
// its end event (killed) leaves its box failed.
void Station::finish(PortState& p) {
  const int status = p.child.wait();
  p.running = false;
  // Its working directory goes when nothing was left in it (a hyper.pad
  // after a failure stays, as it would beside a single update).
  ::rmdir(portWorkDir(p.label).c_str());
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
    if (byte == SIGWINCH) {
      display_.resize(terminalColumns());
      continue;
    }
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
  // The display's output is only waited for when something waits for it,
  // and then never instead of the events.
  const size_t events = fds.size();
  if (out_.waiting()) fds.push_back({out_.fd(), POLLOUT, 0});
  if (err_.waiting()) fds.push_back({err_.fd(), POLLOUT, 0});
  const int ready = poll(fds.data(), fds.size(), display_.msUntilDraw(monotonicMs()));
  if (ready > 0) {
    if (fds[0].revents & POLLIN) onSignalByte();
    for (size_t i = 1; i < events; ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) onEvents(*owners[i]);
    if (fds.size() > events) {
      out_.flush();
      err_.flush();
    }
  }
  display_.draw(monotonicMs());
}

std::string Station::summary(uint64_t startMs) const {
  int ok = 0, failed = 0, interrupted = 0;
  for (const PortState& p : ports_) {
    ok += p.ok;
    failed += p.failed;
    interrupted += p.interrupted;
  }
  std::string text = formatted("padstation: %zu ports, %d boxes: %d ok, %d failed, %d interrupted\n",
                               ports_.size(), ok + failed + interrupted, ok, failed, interrupted);
  for (const PortState& p : ports_)
    text += formatted("  %-20s %4d boxes %4d ok %4d failed %4d interrupted  (update status %d)\n", p.label.c_str(),
                      p.boxes(), p.ok, p.failed, p.interrupted, p.exitCode);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  if (lostRows_ > 0 || headerLost_)
    text += formatted("padstation: log %s is incomplete: %d of %d rows not written%s\n", s_.csvPath.c_str(),
                      lostRows_, ok + failed + interrupted, headerLost_ ? ", nor its header" : "");
  else
    text += formatted("padstation: log %s\n", s_.csvPath.c_str());
  if (out_.dropped() > 0)
    text += formatted("padstation: %zu display %s dropped while the output was full\n", out_.dropped(),
                      display_.live() ? "redraws" : "event lines");
  text += formatted("padstation: station CPU %.3f s user, %.3f s system in %.1f s\n", seconds(self.ru_utime),
                    seconds(self.ru_stime), static_cast<double>(monotonicMs() - startMs) / 1000.0);
  return text;
}

int Station::run() {
  std::string error;
  if (!csv_.open(s_.csvPath, error)) {
    std::fprintf(stderr, "padstation: %s\n", error.c_str());
    return 2;
  }
  if (!csv_.writeHeader(error)) {
    headerLost_ = true;
    complain(s_.csvPath + ": the header was not written: " + error);
  }
  installSignals();
  const uint64_t startMs = monotonicMs();
  startPorts();
  display_.draw(monotonicMs(), true);
  while (anyRunning()) pollOnce();
  display_.draw(monotonicMs(), true);
  ::rmdir(kPortsDir);
  // The updates have ended: what the display still holds, and the summary,
  // may wait for their reader now, until a signal says not to.
  onSignalByte();  // one that came before now does not cut the summary
  out_.write(summary(startMs), false);
  err_.finish(gSignalPipe[0]);
  out_.finish(gSignalPipe[0]);
  if (signal_ != 0) return 128 + signal_;
  if (lostRows_ > 0 || headerLost_) return 1;
  for (const PortState& p : ports_)
    if (p.failed > 0 || p.interrupted > 0 || p.exitCode != 0) return 1;
  return 0;
}

}  // namespace

int runStation(const StationSettings& settings) { return Station(settings).run(); }

}  // namespace padstation
