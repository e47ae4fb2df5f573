#include "replay_trace.h"

#include <charconv>
#include <csignal>
#include <cstring>

#include "date_stamp.h"

namespace boxsim {

namespace {

constexpr std::string_view kHeader = "padload-trace 1";
// What the box says before the dated download's stamp, and the menu answer
// that asks for that download.
constexpr std::string_view kFilePromptEnd = "file:";
constexpr uint8_t kDatedMenuAnswer = '2';

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
bool number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool hexByte(std::string_view text, uint8_t& byte) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.size() != 2 || ec != std::errc() || end != text.data() + 2) return false;
  byte = uint8_t(value);
  return true;
}

// "line 115200 parity=none flow=none dtr=0 rts=0": the speed, the flow
// control and the parity (a pseudo-terminal cannot show the modem lines).
bool lineSettings(const std::vector<std::string_view>& w, LineSettingsSeen& s) {
  if (w.size() < 3 || !number(w[2], s.bps)) return false;
  for (size_t i = 3; i < w.size(); ++i) {
    if (w[i] == "parity=even") s.parity = true;
    else if (w[i] == "flow=cts") s.ctsFlow = true;
    else if (w[i] != "parity=none" && w[i] != "flow=none" && !w[i].starts_with("dtr=") && !w[i].starts_with("rts="))
      return false;
  }
  return true;
}

bool endsWithText(const std::vector<uint8_t>& bytes, std::string_view text) {
  size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n' || bytes[end - 1] == ' ')) --end;
  return end >= text.size() && std::equal(text.begin(), text.end(), bytes.begin() + long(end - text.size()));
}

// The dated download's stamp: five bytes, a time in BCD, sent as the first
// write after the box's "file:" when the menu answer before was the dated
// download's.
void markDateStamps(std::vector<TraceEvent>& events) {
  std::vector<uint8_t> boxSinceTool;
  int lastAnswer = -1;
  for (TraceEvent& e : events) {
    if (e.kind == TraceEvent::Kind::BoxBytes) {
      boxSinceTool.insert(boxSinceTool.end(), e.bytes.begin(), e.bytes.end());
    } else if (e.kind == TraceEvent::Kind::ToolBytes) {
      e.dateStamp = lastAnswer == kDatedMenuAnswer && e.bytes.size() == kStampSize &&
                    endsWithText(boxSinceTool, kFilePromptEnd) && stampIsTime(e.bytes);
      lastAnswer = e.bytes.size() == 1 ? e.bytes[0] : -1;
      boxSinceTool.clear();
    }
  }
}

// "stripped 320 sum=0x9a3c": the count and the byte sum of bytes the tool
// sent that were taken out of the trace.
bool strippedRecord(const std::vector<std::string_view>& w, size_t& count, uint32_t& sum) {
  constexpr std::string_view kSum = "sum=0x";
  uint64_t value = 0;
  if (w.size() != 4 || !number(w[2], count) || count == 0 || !w[3].starts_with(kSum)) return false;
  const std::string_view hex = w[3].substr(kSum.size());
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return false;
  sum = uint32_t(value);
  return true;
}

bool interruption(std::string_view line) {
  const auto w = words(line);
  Micros time = 0;
  return w.size() >= 2 && number(w[0], time) && w[1] == "interrupted";
}

// The record the tool's signal handler writes for the two CAN bytes it
// sent, at the time of its interruption record.
bool handlersCancel(std::string_view line, std::string_view interruptionLine) {
  const auto w = words(line);
  return w.size() == 4 && w[0] == words(interruptionLine)[0] && w[1] == ">" && w[2] == "18" && w[3] == "18";
}

// The lines the tool's signal handler wrote at the end of an interrupted
// trace: its interruption record and, just before it, the cancel bytes it
// sent. It writes a line feed first where the trace's writer was in the
// middle of a record, so the record before its lines may be cut short.
struct HandlersLines {
  size_t from = 0;         // the handler's first line; the trace's end when none
  size_t interruption = 0; // its interruption record
  size_t before = 0;       // the record before it, which may be cut short (0: none)
};

HandlersLines handlersLines(const std::vector<std::string>& lines, size_t readable) {
  HandlersLines h{readable, readable, 0};
  for (size_t i = 1; i < readable; ++i)
    if (interruption(lines[i])) {
      h.from = h.interruption = i;
      break;
    }
  if (h.interruption == readable) return h;
  auto previous = [&](size_t i) {
    while (i > 1 && (lines[i - 1].empty() || lines[i - 1][0] == '#')) --i;
    return i - 1;
  };
  if (const size_t cancel = previous(h.interruption); cancel > 0 && handlersCancel(lines[cancel], lines[h.interruption]))
    h.from = cancel;
  h.before = previous(h.from);
  return h;
}

// A signal number as its name ("SIGINT"), as the verdict tells it.
std::string signalName(std::string_view number) {
  int n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  const char* abbreviation = ec == std::errc() && end == number.data() + number.size() ? sigabbrev_np(n) : nullptr;
  return abbreviation ? "SIG" + std::string(abbreviation) : std::string(number);
}

}  // namespace

bool parseTrace(std::string_view text, ReplayTrace& trace, std::string& error) {
  trace = ReplayTrace{};
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    trace.lines.emplace_back(line);
    from = end + 1;
  }
  if (trace.lines.empty() || trace.lines[0] != kHeader) {
    error = "line 1: not a wire trace (it begins with \"" + std::string(kHeader) + "\")";
    return false;
  }
  // A last line without its end was being written when the trace stopped:
  // whatever it holds may be cut short.
  size_t readable = trace.lines.size();
  if (!text.ends_with('\n') && readable > 1) {
    --readable;
    trace.cut = true;
  }
  using Kind = TraceEvent::Kind;
  size_t lastRecord = 1;
  bool ended = false;  // the tool closed the port or was interrupted last
  const HandlersLines handler = handlersLines(trace.lines, readable);
  for (size_t i = 1; i < readable; ++i) {
    const size_t lineNumber = i + 1;
    const std::string_view line = trace.lines[i];
    if (line.empty() || line[0] == '#') continue;
    // The handler's cancel bytes are not the dialogue's: a replayed tool is
    // not interrupted.
    if (i >= handler.from && i != handler.interruption) continue;
    // The record before the handler's lines is read only when it reads
    // whole on its own.
    if (i == handler.before && handler.before != 0) {
      ReplayTrace alone;
      std::string ignored;
      if (!parseTrace(std::string(kHeader) + "\n" + std::string(line) + "\n", alone, ignored)) continue;
    }
    const auto w = words(line);
    auto bad = [&](const std::string& why) {
      error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    };
    TraceEvent e;
    e.lineNumber = lineNumber;
    if (w.size() < 2 || !number(w[0], e.time)) return bad("no record (time and kind)");
    lastRecord = lineNumber;
    const std::string_view kind = w[1];
    if (kind == ">" || kind == "<" || kind == "stripped") {
      e.kind = kind == "<" ? Kind::BoxBytes : Kind::ToolBytes;
      if (kind == "stripped") {
        TraceEvent::Stripped run;
        if (!strippedRecord(w, run.count, run.sum)) return bad("unreadable stripped record (COUNT sum=0xSUM)");
        e.stripped.push_back(run);
        e.bytes.assign(run.count, 0);
        e.byteLines.assign(run.count, lineNumber);
      } else {
        if (w.size() < 3) return bad("bytes record without bytes");
        for (size_t k = 2; k < w.size(); ++k) {
          uint8_t byte = 0;
          if (!hexByte(w[k], byte)) return bad("\"" + std::string(w[k]) + "\" is not a byte in hex");
          e.bytes.push_back(byte);
          e.byteLines.push_back(lineNumber);
        }
      }
      // The rest of one call's bytes, on further lines with the same time.
      if (!trace.events.empty()) {
        TraceEvent& last = trace.events.back();
        if (last.kind == e.kind && last.time == e.time) {
          for (TraceEvent::Stripped run : e.stripped) {
            run.from = last.bytes.size();
            last.stripped.push_back(run);
          }
          last.bytes.insert(last.bytes.end(), e.bytes.begin(), e.bytes.end());
          last.byteLines.insert(last.byteLines.end(), e.byteLines.begin(), e.byteLines.end());
          ended = false;
          continue;
        }
      }
    } else if (kind == "open") {
      e.kind = Kind::Open;
      if (w.size() > 2) e.text = std::string(line.substr(size_t(w[2].data() - line.data())));
    } else if (kind == "line") {
      e.kind = Kind::Line;
      if (!lineSettings(w, e.settings)) return bad("unreadable line settings");
    } else if (kind == "hangup") {
      e.kind = Kind::HangUp;
    } else if (kind == "close") {
      e.kind = Kind::Close;
    } else if (kind == "interrupted") {
      // The tool's signal handler wrote this last: nothing after it counts.
      e.kind = Kind::Interrupted;
      if (w.size() > 2) e.text = signalName(w[2]);
      trace.events.push_back(std::move(e));
      ended = true;
      break;
    } else if (kind == "writes" || kind == "wait" || kind == "write-timeout") {
      // The tool's own time-outs: a box does not see them.
      continue;
    } else {
      return bad("unknown record \"" + std::string(kind) + "\"");
    }
    ended = e.kind == Kind::Close;
    trace.events.push_back(std::move(e));
  }
  if (!ended) trace.cut = true;
  if (trace.cut) trace.cutAfter = lastRecord;
  markDateStamps(trace.events);
  return true;
}

}  // namespace boxsim
