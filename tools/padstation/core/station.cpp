#include "core/station.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/revision.h"
#include "core/event_fields.h"
#include "core/port_state.h"
#include "core/sha256.h"
#include "core/time_text.h"
#include "platform/clock.h"
#include "platform/console/console.h"
#include "platform/process/station_host.h"
#include "platform/process/station_signals.h"
#include "trace/trace_session.h"

namespace padstation {

using padload::monotonicMs;

namespace {

// How long the station's end waits for a reader of its output that takes
// nothing (a pager left on its first page) before it says so and ends.
constexpr unsigned kEndingGraceMs = 5000;
// How often a port whose device is gone looks for it again.
constexpr int kDeviceLookMs = 1000;

std::string formatted(const char* format, ...) PADLOAD_PRINTF(1, 2);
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

// What a failure's event says, in the row's parts.
struct FailureWords {
  std::string catalogue, explanation, boxWords;

  explicit FailureWords(const EventFields& e)
      : catalogue(e.has("message") ? std::to_string(e.number("message")) + ": " + e.text("text") : ""),
        explanation(e.text("explanation")),
        boxWords(e.text("box_words")) {}
  FailureWords() = default;

  // The catalogue message, the explanation and the box's own words, in one
  // field (the CSV's message).
  std::string joined() const {
    std::string text = catalogue;
    if (!explanation.empty()) text += (text.empty() ? "" : " | ") + explanation;
    if (!boxWords.empty()) text += (text.empty() ? "box: " : " | box: ") + boxWords;
    return text;
  }
};

// The device's identity, where the device is there.
bool identityNow(const std::string& device, padload::DeviceIdentity& identity) {
  return padload::deviceIdentityNow(device, identity);
}

// A folder the station writes into, checked before anything starts.
bool usableFolder(const char* option, const std::string& dir, std::string& error) {
  std::string reason;
  if (padload::folderWritable(dir, reason)) return true;
  error = std::string(option) + " " + dir + ": " + reason;
  return false;
}

// This start's own folder under the trace folder, made new: traces of an
// earlier start are never overwritten, whatever the rows pointing at them.
bool makeRunFolder(const std::string& dir, std::string& made, std::string& error) {
  const std::string stamp = dir + "/padstation-" + localTimeText("%Y%m%d-%H%M%S");
  for (int n = 1; n < 1000; ++n) {
    const std::string path = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) {
      made = path;
      return true;
    }
    if (ec) {
      error = "--traces " + path + ": " + ec.message();
      return false;
    }
  }
  error = "--traces " + stamp + ": every name is taken";
  return false;
}

std::string toolVersion() {
  const padload::RevisionNumbers r = padload::parseRevision(padload::kRevisionString);
  return std::to_string(r.major) + "." + std::to_string(r.minor) + "." + std::to_string(r.build);
}

class Station {
public:
  Station(const StationSettings& s, const MakeOutputs& makeOutputs)
      : s_(s), makeOutputs_(makeOutputs), ports_(s.ports.size()), out_(1), err_(2) {}

  int run();

private:
  bool prepare(std::string& error);
  void startRun(PortState& p);
  void pollOnce();
  void onSignals();
  void onEvents(PortState& p);
  void apply(PortState& p, const EventFields& e);
  void onResult(PortState& p, const EventFields& e);
  void onEnd(PortState& p, const EventFields& e);
  void finish(PortState& p);
  void afterRun(PortState& p);
  void lookForDevice(PortState& p);
  void closeBox(PortState& p, const std::string& result, long long durationMs, const FailureWords& words,
                const std::string& message);
  void changed(PortState& p);
  void tell(const std::string& line);
  void takeNotices();
  std::string summary() const;
  int exitStatus() const;
  bool anyActive() const;
  size_t indexOf(const PortState& p) const { return static_cast<size_t>(&p - ports_.data()); }

  const StationSettings& s_;
  const MakeOutputs& makeOutputs_;
  std::vector<PortState> ports_;
  ConsoleOutput out_;
  ConsoleOutput err_;
  OutputList outputs_;
  StationInfo info_;
  std::string traceRunDir_;
  std::vector<int> toDefault_;
  padload::WaitToken signals_ = padload::kNoWaitToken;
  int signal_ = 0;
  uint64_t lastDeviceLookMs_ = 0;
};

// A line for the operator: on standard error (which never waits either)
// and to every output that shows such lines.
void Station::tell(const std::string& line) {
  err_.write("padstation: " + line + "\n", false);
  for (auto& o : outputs_) o->notice("padstation: " + line);
}

void Station::takeNotices() {
  for (auto& o : outputs_)
    for (const std::string& line : o->takeNotices()) {
      err_.write("padstation: " + line + "\n", false);
      for (auto& other : outputs_)
        if (other != o) other->notice("padstation: " + line);
    }
}

void Station::changed(PortState& p) {
  p.view.box = p.boxes() + (p.view.busy ? 1 : 0);
  for (auto& o : outputs_) o->changed(p.view);
}

bool Station::prepare(std::string& error) {
  if (!s_.logDir.empty() && !usableFolder("--logs", s_.logDir, error)) return false;
  if (!s_.traceDir.empty() &&
      (!usableFolder("--traces", s_.traceDir, error) || !makeRunFolder(s_.traceDir, traceRunDir_, error)))
    return false;
  if (!makeOutputs_(out_, outputs_, error)) return false;
  info_.station = s_.station;
  info_.startedUtc = utcTimeText();
  info_.startMs = monotonicMs();
  info_.image = s_.image;
  std::string digestError;
  // An image that cannot be read is the updates' to report, in their words.
  if (!fileDigest(s_.image, info_.imageSize, info_.imageSha256, digestError)) info_.imageSize = 0;
  info_.toolVersion = toolVersion();
  for (size_t i = 0; i < ports_.size(); ++i) {
    PortState& p = ports_[i];
    p.view.index = i;
    p.view.label = s_.ports[i];
    p.view.device = s_.devices[i];
    if (identityNow(p.view.device, p.identity)) p.view.adapter = p.identity.description;
    info_.ports.push_back(p.view);
  }
  return true;
}

// A fresh `update -l` on the port: its first run, or the next after a
// failed one.
void Station::startRun(PortState& p) {
  const size_t i = indexOf(p);
  ++p.runs;
  p.boxesBeforeRun = p.boxes();
  p.runReachedBox = false;
  p.exitCode = -1;
  p.traceBase.clear();
  if (!traceRunDir_.empty())
    p.traceBase = traceRunDir_ + "/padstation-" + portFileName(p.view.label) +
                  (p.runs > 1 ? "-run" + std::to_string(p.runs) : "") + ".trace";
  std::string error;
  p.running = p.child.start(s_, i, p.traceBase, toDefault_, error);
  p.view.phase = p.runs > 1 ? "starting again" : "starting";
  if (!p.running) {
    tell(p.view.label + ": " + error);
    closeBox(p, "failed", 0, FailureWords(), "update not started: " + error);
    p.view.phase = "not started";
  }
  changed(p);
}

// A box has ended: the port's counts and last result, and its row to every
// output.
void Station::closeBox(PortState& p, const std::string& result, long long durationMs, const FailureWords& words,
                       const std::string& message) {
  const int box = p.boxes() + 1;
  if (result == "ok")
    ++p.view.ok;
  else if (result == "failed")
    ++p.view.failed;
  else
    ++p.view.interrupted;
  BoxRow row;
  row.station = info_.station;
  row.stationStart = info_.startedUtc;
  row.port = p.view.label;
  row.device = p.view.device;
  row.adapter = p.view.adapter;
  row.box = box;
  row.rowId = row.station + "/" + row.stationStart + "/" + row.port + "/" + std::to_string(box);
  row.startedUtc = p.view.busy ? p.boxStartUtc : utcTimeText();
  row.endedUtc = utcTimeText();
  row.endedLocal = localTimeText("%Y-%m-%d %H:%M:%S");
  row.bootloader = p.bootloader;
  row.updatedAs = p.updatedAs;
  row.image = s_.image;
  row.imageSize = info_.imageSize;
  row.imageSha256 = info_.imageSha256;
  row.procedure = p.view.procedure;
  row.result = result;
  row.catalogue = words.catalogue;
  row.explanation = words.explanation;
  row.boxWords = words.boxWords;
  row.message = message;
  row.durationMs = durationMs;
  row.bytesSent = p.view.bytesSent;
  // A box that ended before its port opened has no trace.
  if (!p.traceBase.empty() && p.view.busy) {
    row.trace = padload::boxTracePath(p.traceBase, box - p.boxesBeforeRun, true);
    std::error_code ec;
    if (!std::filesystem::exists(row.trace, ec)) row.trace.clear();
  }
  row.toolVersion = info_.toolVersion;
  p.view.busy = false;
  p.view.percent = -1;
  p.view.waitingFor.clear();
  p.view.waitingSeconds = 0;
  p.view.lastResult = result;
  p.view.lastCatalogue = words.catalogue;
  p.view.lastExplanation = words.explanation;
  p.view.lastBoxWords = words.boxWords;
  p.view.lastSeconds = static_cast<double>(durationMs) / 1000.0;
  p.view.box = box;
  for (auto& o : outputs_) o->recorded(row);
}

void Station::onResult(PortState& p, const EventFields& e) {
  const long long durationMs =
      e.number("duration_ms", static_cast<long long>(monotonicMs() - p.boxStartMs));
  if (e.flag("ok")) {
    closeBox(p, "ok", durationMs, FailureWords(), "");
    const bool another = s_.boxesPerPort == 0 || p.boxes() < s_.boxesPerPort;
    p.view.phase = another ? "next box" : "done";
    p.child.answer(another);
  } else {
    const FailureWords words(e);
    closeBox(p, "failed", durationMs, words, words.joined());
    p.view.phase = "failed";
  }
}

// The run's end: a box it left unfinished is recorded here (interrupted,
// or failed before its result, such as a port that would not open).
void Station::onEnd(PortState& p, const EventFields& e) {
  p.exitCode = static_cast<int>(e.number("code", -1));
  const long long durationMs = p.view.busy ? static_cast<long long>(monotonicMs() - p.boxStartMs) : 0;
  if (e.flag("interrupted")) {
    if (p.view.busy)
      closeBox(p, "interrupted", durationMs, FailureWords(),
               "interrupted (exit status " + std::to_string(p.exitCode) + ")");
  } else if (p.exitCode != 0 && (p.view.busy || e.has("message") || e.has("explanation"))) {
    const FailureWords words(e);
    closeBox(p, "failed", durationMs, words, words.joined());
  }
  p.view.busy = false;
  p.view.percent = -1;
  p.view.phase = "ended, status " + std::to_string(p.exitCode);
}

void Station::apply(PortState& p, const EventFields& e) {
  const std::string& event = e.event();
  PortView& v = p.view;
  if (event == "port") {
    v.busy = true;
    p.runReachedBox = true;
    v.version.clear();
    v.announced.clear();
    v.procedure.clear();
    p.bootloader.clear();
    p.updatedAs.clear();
    v.phase = "connecting";
    v.percent = -1;
    v.bytesSent = 0;
    v.bytesPerSecond = 0;
    p.boxStartMs = monotonicMs();
    p.boxStartUtc = utcTimeText();
  } else if (event == "box") {
    v.version = e.text("version");
    v.announced = e.text("announced");
    const bool updatedAsOther = !v.announced.empty() && v.announced != v.version;
    p.bootloader = updatedAsOther ? v.announced : v.version;
    p.updatedAs = updatedAsOther ? v.version : "";
    v.phase = "bootloader " + (v.announced.empty() ? v.version : v.announced + " as " + v.version);
  } else if (event == "procedure") {
    v.procedure = e.text("procedure");
    v.phase = v.procedure;
  } else if (event == "progress") {
    v.phase = "transfer";
    v.percent = static_cast<int>(e.number("percent"));
    v.bytesSent = e.number("bytes", v.bytesSent);
    const uint64_t ms = monotonicMs() - p.boxStartMs;
    v.bytesPerSecond = ms > 0 ? static_cast<double>(v.bytesSent) * 1000.0 / static_cast<double>(ms) : 0;
  } else if (event == "waiting") {
    v.phase = waitingPhase(e);
    v.percent = -1;
    v.waitingFor = e.has("box_text") ? "\"" + e.text("box_text") + "\"" : e.text("for");
    v.waitingSeconds = e.number("seconds");
  } else if (event == "result") {
    onResult(p, e);
  } else if (event == "end") {
    onEnd(p, e);
  }
  if (event != "waiting") {
    v.waitingFor.clear();
    v.waitingSeconds = 0;
  }
  v.box = p.boxes() + (v.busy ? 1 : 0);
}

void Station::onEvents(PortState& p) {
  std::vector<std::string> lines;
  const bool more = p.child.readEvents(lines);
  for (const std::string& line : lines) {
    const auto e = EventFields::parse(line);
    if (e) apply(p, *e);
    for (auto& o : outputs_) o->event(p.view, line);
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
  std::error_code ec;
  std::filesystem::remove(portWorkDir(p.view.label), ec);
  if (p.exitCode < 0) {
    p.exitCode = status;
    if (p.view.busy)
      closeBox(p, "failed", static_cast<long long>(monotonicMs() - p.boxStartMs), FailureWords(),
               "update ended with status " + std::to_string(status) + " without a result");
    p.view.busy = false;
    p.view.phase = "ended, status " + std::to_string(status);
  }
  afterRun(p);
  changed(p);
}

// A run has ended. After a failed or interrupted box the port goes on
// with a fresh run for the next box, unless the operator ended the
// station, the port has had its boxes or --stop-on-failure says so. A run
// that never reached a box (a port that would not open, an image that
// fails its check) would fail the same way again and ends the port, unless
// the device it was found with is gone (an adapter pulled, the line hung
// up): then, as after any failure, the port waits for it.
void Station::afterRun(PortState& p) {
  const bool boxesLeft = s_.boxesPerPort == 0 || p.boxes() < s_.boxesPerPort;
  if (signal_ != 0 || s_.stopOnFailure || !boxesLeft || p.exitCode == 0) return;
  padload::DeviceIdentity now;
  const bool gone = !p.identity.key.empty() && !identityNow(p.view.device, now);
  if (!p.runReachedBox && !gone) return;
  lookForDevice(p);
}

// Starts the port's next run when its device is there and is the one the
// port was first found as; otherwise the port waits and looks again on
// the loop's timer.
void Station::lookForDevice(PortState& p) {
  padload::DeviceIdentity now;
  const std::string& device = p.view.device;
  const bool there = identityNow(device, now);
  if (there && padload::isSameDevice(p.identity, now)) {
    if (p.identity.key.empty()) {
      p.identity = now;
      p.view.adapter = now.description;
    }
    if (p.waitingForDevice) tell(p.view.label + ": " + device + " is back (" + now.description + ")");
    p.waitingForDevice = false;
    p.otherDeviceSaid = false;
    startRun(p);
    return;
  }
  const bool first = !p.waitingForDevice;
  p.waitingForDevice = true;
  if (there) {
    p.view.phase = "another device at " + device;
    if (!p.otherDeviceSaid)
      tell(p.view.label + ": " + device + " is now " + now.description + ", not " + p.identity.description +
           ": not used; waiting for that one");
    p.otherDeviceSaid = true;
  } else {
    p.view.phase = "waiting for " + device;
    p.otherDeviceSaid = false;
  }
  if (first && !there) tell(p.view.label + ": " + device + " is gone; waiting for it to come back");
  changed(p);
}

void Station::onSignals() {
  padload::StationSignal arrived;
  while (padload::takeStationSignal(arrived)) {
    if (arrived.resized) {
      for (auto& o : outputs_) o->terminalResized();
      continue;
    }
    signal_ = arrived.number;
    // Each update gives its port back and ends with 128 + the signal; a
    // port waiting for its device waits no more.
    for (PortState& p : ports_) {
      if (p.running) p.child.signal(signal_);
      if (p.waitingForDevice) {
        p.waitingForDevice = false;
        p.view.phase = "ended, waiting for " + p.view.device;
        changed(p);
      }
    }
  }
}

bool Station::anyActive() const {
  for (const PortState& p : ports_)
    if (p.active()) return true;
  return false;
}

void Station::pollOnce() {
  std::vector<padload::WaitEntry> fds = {{signals_, false, false}};
  std::vector<PortState*> owners = {nullptr};
  bool waitingForDevice = false;
  for (PortState& p : ports_) {
    if (p.running) {
      fds.push_back({p.child.eventsToken(), false, false});
      owners.push_back(&p);
    }
    waitingForDevice = waitingForDevice || p.waitingForDevice;
  }
  // The outputs' writing is only waited for when something waits for it,
  // and then never instead of the events.
  const size_t events = fds.size();
  if (out_.waiting()) fds.push_back({out_.waitToken(), true, false});
  if (err_.waiting()) fds.push_back({err_.waitToken(), true, false});
  const uint64_t now = monotonicMs();
  int timeout = -1;
  for (auto& o : outputs_) {
    const int due = o->msUntilDue(now);
    if (due >= 0) timeout = timeout < 0 ? due : std::min(timeout, due);
  }
  if (waitingForDevice) {
    const uint64_t next = lastDeviceLookMs_ + kDeviceLookMs;
    const int look = next > now ? static_cast<int>(next - now) : 0;
    timeout = timeout < 0 ? look : std::min(timeout, look);
  }
  padload::waitForAny(fds, timeout);
  if (fds[0].ready) onSignals();
  for (size_t i = 1; i < events; ++i)
    if (fds[i].ready) onEvents(*owners[i]);
  if (fds.size() > events) {
    out_.flush();
    err_.flush();
  }
  if (waitingForDevice && monotonicMs() >= lastDeviceLookMs_ + kDeviceLookMs) {
    lastDeviceLookMs_ = monotonicMs();
    for (PortState& p : ports_)
      if (p.waitingForDevice && signal_ == 0) lookForDevice(p);
  }
  takeNotices();
  const uint64_t after = monotonicMs();
  for (auto& o : outputs_)
    if (o->msUntilDue(after) == 0) o->due(after);
}

std::string Station::summary() const {
  int ok = 0, failed = 0, interrupted = 0;
  for (const PortState& p : ports_) {
    ok += p.view.ok;
    failed += p.view.failed;
    interrupted += p.view.interrupted;
  }
  std::string text = formatted("padstation: %zu ports, %d boxes: %d ok, %d failed, %d interrupted\n",
                               ports_.size(), ok + failed + interrupted, ok, failed, interrupted);
  for (const PortState& p : ports_)
    text += formatted("  %-20s %4d boxes %4d ok %4d failed %4d interrupted  (update status %d)\n",
                      p.view.label.c_str(), p.boxes(), p.view.ok, p.view.failed, p.view.interrupted, p.exitCode);
  for (const auto& o : outputs_)
    for (const std::string& line : o->summary()) text += line + "\n";
  double user = 0, system = 0;
  padload::processCpuSeconds(user, system);
  text += formatted("padstation: station CPU %.3f s user, %.3f s system in %.1f s\n", user, system,
                    static_cast<double>(monotonicMs() - info_.startMs) / 1000.0);
  return text;
}

int Station::exitStatus() const {
  if (signal_ != 0) return 128 + signal_;
  int status = 0;
  for (const auto& o : outputs_) status = std::max(status, o->exitStatus());
  for (const PortState& p : ports_)
    if (p.view.failed > 0 || p.view.interrupted > 0 || p.exitCode != 0) status = std::max(status, 1);
  return status;
}

int Station::run() {
  std::string error;
  if (!prepare(error)) {
    std::fprintf(stderr, "padstation: %s\n", error.c_str());
    return 2;
  }
  toDefault_ = padload::installStationSignals();
  signals_ = padload::stationSignalToken();
  takeNotices();
  for (auto& o : outputs_) o->started(info_);
  for (PortState& p : ports_) startRun(p);
  while (anyActive()) pollOnce();
  std::error_code ec;
  std::filesystem::remove(kPortsDir, ec);
  // Every port is done: the outputs get what is left out within the
  // grace, then the summary goes out, waiting for its reader as long
  // (a signal cuts the wait).
  onSignals();  // one that came before now does not cut the summary
  for (auto& o : outputs_) o->ending(kEndingGraceMs);
  takeNotices();
  out_.write(summary(), false);
  const size_t errLeft = err_.finish(signals_, kEndingGraceMs);
  const size_t outLeft = out_.finish(signals_, kEndingGraceMs);
  onSignals();
  if (outLeft > 0 || errLeft > 0) {
    // Said once more without waiting: standard error may be read where
    // standard output is not.
    const std::string line = formatted(
        "padstation: %zu bytes of the results and the summary were not delivered to standard %s: its reader "
        "took nothing for %u s\n",
        outLeft > 0 ? outLeft : errLeft, outLeft > 0 ? "output" : "error", kEndingGraceMs / 1000);
    err_.write(line, false);
    err_.finish(signals_, 0);
  }
  return exitStatus();
}

}  // namespace

int runStation(const StationSettings& settings, const MakeOutputs& makeOutputs) {
  return Station(settings, makeOutputs).run();
}

}  // namespace padstation
