#include "status/status_events.h"

#include <cstdlib>
#include <optional>

#include "common/run_watch.h"
#include "platform/clock.h"
#include "platform/port/quiet_wait.h"

namespace padload {

namespace {

// Progress events at most four times a second: enough for a live display,
// little for a reader that watches many runs.
constexpr uint32_t kProgressIntervalMs = 250;
// At the run's end, what a slow reader left waiting gets this long, in all,
// to go out; then it is given up.
constexpr uint32_t kFinishMs = 500;

struct Destination {
  std::unique_ptr<StatusOutput> output;
  const char* variable;
  std::string value;
};

// What the events of a run need to know, in one place.
struct StatusRun {
  std::vector<Destination> outputs;
  StatusProblemReport report;
  uint32_t originMs = 0;
  bool originSet = false;
  int box = 1;
  bool boxDone = false;  // the box has its result: the next event begins the next one
  uint32_t boxStartMs = 0;
  // The last progress event of the box.
  bool progressSent = false;
  uint32_t progressMs = 0;
  uint64_t progressDone = 0;
  // The failure the box's result (or the run's end) names.
  std::optional<int> message;
  std::string messageText;
  std::string explanation;
  std::string boxWords;
};

StatusRun gRun;

uint32_t runMs() {
  if (!gRun.originSet) {
    gRun.originMs = nowMs();
    gRun.originSet = true;
  }
  return nowMs() - gRun.originMs;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// The length of the UTF-8 sequence at the start of `text`, 0 when it is
// none (a stray or overlong byte, a surrogate, a cut-off sequence).
size_t utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  if (overlong || surrogate || point > 0x10FFFF) return 0;
  return length;
}

// The text of a printed line, without the line ends and blanks around it.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// One event: the object is built field by field and goes out whole.
class Event {
public:
  explicit Event(const char* name) : weight_(weightOf(name)) {
    if (gRun.boxDone && std::string_view(name) != "end") beginNextBox();
    line_ = "{\"event\":\"";
    line_ += name;
    line_ += '"';
    add("box", gRun.box);
    add("ms", runMs());
  }
  Event& add(const char* key, long long value) {
    this->key(key);
    line_ += std::to_string(value);
    return *this;
  }
  Event& add(const char* key, std::string_view value) {
    this->key(key);
    line_ += jsonString(value);
    return *this;
  }
  Event& flag(const char* key, bool value) {
    this->key(key);
    line_ += value ? "true" : "false";
    return *this;
  }
  // The failure captured so far, if any.
  Event& failure() {
    if (gRun.message) add("message", *gRun.message).add("text", gRun.messageText);
    if (!gRun.explanation.empty()) add("explanation", gRun.explanation);
    if (!gRun.boxWords.empty()) add("box_words", gRun.boxWords);
    return *this;
  }
  void send() {
    line_ += "}\n";
    for (Destination& d : gRun.outputs) {
      if (!d.output) continue;
      d.output->send(line_, weight_);
      dropIfFailed(d);
    }
  }

  static void dropIfFailed(Destination& d);

private:
  static void beginNextBox();
  void key(const char* name) {
    line_ += ",\"";
    line_ += name;
    line_ += "\":";
  }
  static EventWeight weightOf(std::string_view name) {
    if (name == "progress" || name == "waiting") return EventWeight::Progress;
    if (name == "result" || name == "end") return EventWeight::Outcome;
    return EventWeight::Step;
  }
  EventWeight weight_;
  std::string line_;
};

bool on() { return !gRun.outputs.empty(); }

// The end event a signal leaves behind names the box of the last event.
void prepareInterruptedEvent() {
  const std::string before = "{\"event\":\"end\",\"box\":" + std::to_string(gRun.box) + ",\"code\":";
  prepareInterruptedStatusEvent(before, ",\"interrupted\":true}\n");
}

void Event::beginNextBox() {
  ++gRun.box;
  gRun.boxDone = false;
  gRun.progressSent = false;
  gRun.boxStartMs = runMs();
  prepareInterruptedEvent();
}

// A destination that refused a line is told of once and written no more;
// one whose reader went away is its reader's choice.
void Event::dropIfFailed(Destination& d) {
  if (!d.output->failed()) return;
  if (!d.output->readerGone() && gRun.report)
    gRun.report(StatusProblem{d.variable, d.value, StatusFailure::SystemError, d.output->failureCode()});
  d.output.reset();
}

// What is still waiting gets its short time, in all; then each destination
// that lost events says how many.
void finishOutputs() {
  const uint32_t start = nowMs();
  for (Destination& d : gRun.outputs) {
    if (!d.output) continue;
    const uint32_t waited = nowMs() - start;
    d.output->finish(waited >= kFinishMs ? 0 : kFinishMs - waited);
    Event::dropIfFailed(d);
  }
  for (Destination& d : gRun.outputs) {
    if (!d.output || d.output->lost() == 0 || !gRun.report) continue;
    gRun.report(StatusProblem{d.variable, d.value, StatusFailure::EventsLost, static_cast<uint32_t>(d.output->lost())});
  }
}

void forgetFailure() {
  gRun.message.reset();
  gRun.messageText.clear();
  gRun.explanation.clear();
  gRun.boxWords.clear();
}

void addOpened(const char* variable, const char* value, StatusOpenResult result) {
  if (result.output)
    addStatusOutput(std::move(result.output), variable, value);
  else if (gRun.report)
    gRun.report(StatusProblem{variable, value, result.failure, result.code});
}

// What the layers below the run driver report reaches the events here.
class StatusWatcher final : public RunWatcher {
public:
  void failureMessage(int number, std::string_view printed) override { statusFailureMessage(number, printed); }
  void explanation(std::string_view line) override { statusExplanation(line); }
  void boxWords(std::string_view words) override { statusBoxWords(words); }
  void waiting(std::string_view subject, uint32_t waitedMs, std::string_view boxText,
               std::string_view notice) override {
    statusWaiting(subject, waitedMs, boxText, notice);
  }
  void progress(uint64_t done, uint64_t total) override { statusProgress(done, total); }
};

StatusWatcher gWatcher;

}  // namespace

void openStatusEvents(StatusProblemReport report) {
  gRun.report = std::move(report);
  const char* fd = std::getenv("PADLOAD_STATUS_FD");
  if (fd && *fd) addOpened("PADLOAD_STATUS_FD", fd, openStatusDescriptor(fd));
  const char* handle = std::getenv("PADLOAD_STATUS_HANDLE");
  if (handle && *handle) addOpened("PADLOAD_STATUS_HANDLE", handle, openStatusHandle(handle));
  const char* file = std::getenv("PADLOAD_STATUS_FILE");
  if (file && *file) addOpened("PADLOAD_STATUS_FILE", file, openStatusFile(file));
}

void addStatusOutput(std::unique_ptr<StatusOutput> output, const char* variable, std::string value) {
  runMs();
  gRun.outputs.push_back(Destination{std::move(output), variable, std::move(value)});
  prepareInterruptedEvent();
  setLineWakeTask(flushStatusEvents);
  setRunWatcher(&gWatcher);
}

void flushStatusEvents() {
  for (Destination& d : gRun.outputs) {
    if (!d.output || !d.output->pending()) continue;
    d.output->flush();
    Event::dropIfFailed(d);
  }
}

void closeStatusEvents() {
  setLineWakeTask(nullptr);
  setRunWatcher(nullptr);
  prepareInterruptedStatusEvent({}, {});
  gRun = StatusRun{};
}

void statusRunStart(const StatusStart& start) {
  if (!on()) return;
  gRun.boxStartMs = runMs();
  Event("start")
      .add("image", start.image)
      .add("size", start.size)
      .add("type", start.type)
      .add("id", start.id)
      .add("port", start.port)
      .add("device", start.device)
      .flag("loop", start.loop)
      .send();
}

void statusPortOpened(std::string_view device) {
  if (!on()) return;
  gRun.boxStartMs = runMs();
  Event("port").add("device", device).send();
}

void statusBoxReached(int major, int minor, std::string_view announced) {
  if (!on()) return;
  Event box("box");
  box.add("version", std::to_string(major) + "." + std::to_string(minor));
  if (!announced.empty()) box.add("announced", announced);
  box.send();
}

void statusProcedure(std::string_view name) {
  if (!on()) return;
  Event("procedure").add("procedure", name).send();
}

void statusProgress(uint64_t done, uint64_t total) {
  if (!on() || total == 0) return;
  // Called for every piece sent: a chance for lines a reader left waiting.
  flushStatusEvents();
  const uint32_t now = runMs();
  const bool last = done >= total;
  if (gRun.progressSent) {
    if (done == gRun.progressDone) return;
    if (!last && now - gRun.progressMs < kProgressIntervalMs) return;
  }
  gRun.progressSent = true;
  gRun.progressMs = now;
  gRun.progressDone = done;
  const auto percent = static_cast<long long>(std::min(done, total) * 100 / total);
  Event("progress")
      .add("percent", percent)
      .add("bytes", static_cast<long long>(done))
      .add("total", static_cast<long long>(total))
      .send();
}

void statusFailureMessage(int number, std::string_view printed) {
  if (!on() || gRun.message) return;
  gRun.message = number;
  gRun.messageText = trimmed(printed);
}

void statusExplanation(std::string_view line) {
  if (!on()) return;
  gRun.explanation = trimmed(line);
}

void statusBoxWords(std::string_view words) {
  if (!on()) return;
  gRun.boxWords = trimmed(words);
}

void statusBoxResult(bool ok) {
  if (!on()) return;
  Event result("result");
  result.flag("ok", ok).add("duration_ms", runMs() - gRun.boxStartMs);
  if (!ok) result.failure();
  result.send();
  forgetFailure();
  gRun.boxDone = true;
}

void statusWaiting(std::string_view subject, uint32_t waitedMs, std::string_view boxText, std::string_view notice) {
  if (!on()) return;
  Event waiting("waiting");
  waiting.add("for", subject).add("seconds", waitedMs / 1000);
  if (!boxText.empty()) waiting.add("box_text", boxText);
  waiting.add("notice", trimmed(notice)).send();
}

void statusRunEnd(int code) {
  if (!on()) return;
  Event end("end");
  end.add("code", code);
  if (code != 0) end.failure();
  end.send();
  forgetFailure();
  finishOutputs();
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F)
        appendEscaped(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t length = utf8Length(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace padload
