#include "replay.h"

#include <algorithm>
#include <cstdio>

#include "box.h"
#include "date_stamp.h"

namespace boxsim {

namespace {

using Kind = TraceEvent::Kind;

// How long the tool may take for its next bytes beyond twice the gap the
// trace has before them: a busy machine slows the tool, and a slow tool is
// no divergence.
constexpr Micros kToolPatience = millis(30000);
// Before the tool has opened the port, how often the box looks whether it
// has: the tool's patience counts from its opening (a tool started by hand
// may come much later), and box bytes before the tool's first wait for it.
constexpr Micros kOpenLookInterval = millis(100);
// What the box may still send before it hangs up.
constexpr Micros kFlushBeforeHangUp = millis(1000);
constexpr size_t kShownBytes = 16;
constexpr size_t kShownRecords = 8;
constexpr size_t kShownRecordWidth = 110;

std::string hexBytes(const uint8_t* bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && i < kShownBytes; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    text += hex;
  }
  if (size > kShownBytes) text += " ...";
  return text;
}

std::string settingsText(const LineSettingsSeen& s) {
  return std::to_string(s.bps) + " bit/s, parity " + (s.parity ? "even" : "none") + ", flow " +
         (s.ctsFlow ? "cts" : "none");
}

std::string millisText(Micros us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", double(us) / 1000);
  return text;
}

class Player {
public:
  Player(Line& line, PtyLink& link, const ReplayTrace& trace, const std::string& name)
      : line_(line), link_(link), trace_(trace), events_(trace.events), name_(name) {
    firstSeen_.assign(events_.size(), 0);
    toolOrdinal_.assign(events_.size(), 0);
    accepted_.resize(events_.size());
    long lastTool = -1;
    std::optional<LineSettingsSeen> current;
    for (size_t i = 0; i < events_.size(); ++i) {
      const TraceEvent& e = events_[i];
      switch (e.kind) {
        case Kind::ToolBytes:
          toolOrdinal_[i] = toolEvents_.size();
          toolEvents_.push_back(i);
          if (current) accepted_[i].push_back(*current);
          lastTool = long(i);
          toolBytes_ += e.bytes.size();
          break;
        case Kind::BoxBytes:
        case Kind::HangUp:
          boxActions_.push_back(i);
          gates_.push_back(lastTool);
          if (e.kind == Kind::BoxBytes) boxBytes_ += e.bytes.size();
          break;
        case Kind::Line:
          current = e.settings;
          // A tool that changes the settings right after a write may have
          // done so before the box took the write's bytes in.
          if (lastTool >= 0 && !accepted_[size_t(lastTool)].empty()) accepted_[size_t(lastTool)].push_back(e.settings);
          break;
        case Kind::Open:
          lastOpen_ = i;
          break;
        case Kind::Close:
          closes_ = true;
          break;
      }
    }
  }

  ReplayOutcome run() {
    start_ = lastProgress_ = nowMicros();
    line_.armPortWatch(true);
    uint8_t buffer[4096];
    for (;;) {
      Micros wake = kNoDeadline;
      if (!opened_) {
        if (link_.updateOpeners() || link_.everOpened()) {
          opened_ = true;
          start_ = lastProgress_ = nowMicros();
        } else {
          wake = nowMicros() + kOpenLookInterval;
        }
      }
      if (auto diverged = performDueBoxActions(wake)) return *diverged;
      const bool toolLeft = toolPos_ < toolEvents_.size();
      if (!toolLeft && boxPos_ == boxActions_.size()) return finish();
      // The tool's turn: its next bytes come before the box's next action.
      const bool toolsTurn =
          toolLeft && (boxPos_ == boxActions_.size() || boxActions_[boxPos_] > toolEvents_[toolPos_]);
      const Micros patience =
          toolsTurn && opened_ ? lastProgress_ + allowance(toolEvents_[toolPos_]) : kNoDeadline;
      size_t max = sizeof buffer;
      if (toolLeft) max = std::min(max, events_[toolEvents_[toolPos_]].bytes.size() - offset_);
      size_t got = 0;
      const LineEvent event = line_.read(buffer, max, got, std::min(wake, patience));
      const Micros now = nowMicros();
      switch (event) {
        case LineEvent::Data:
          // Bytes tell of an opening that the device watch has not (yet).
          opened_ = true;
          if (!toolLeft) return extraBytes(buffer, got);
          if (auto diverged = take(buffer, got)) return *diverged;
          lastProgress_ = now;
          break;
        case LineEvent::Timeout:
          if (now >= patience) return nothingCame(now);
          break;
        case LineEvent::ToolGone:
        case LineEvent::GaveUp:
        case LineEvent::HungUp:
          if (event == LineEvent::HungUp && hungUp_ && !toolLeft) return finish();
          return ended(event);
      }
    }
  }

private:
  const TraceEvent& toolEvent() const { return events_[toolEvents_[toolPos_]]; }

  // The time the tool gets for its next bytes: twice the gap the trace has
  // before them, and the patience on top.
  Micros allowance(size_t index) const {
    const Micros gap = index > 0 ? std::max<Micros>(0, events_[index].time - events_[index - 1].time) : 0;
    return 2 * gap + kToolPatience;
  }

  std::optional<ReplayOutcome> performDueBoxActions(Micros& wake) {
    while (boxPos_ < boxActions_.size()) {
      const size_t index = boxActions_[boxPos_];
      const TraceEvent& e = events_[index];
      const long gate = gates_[boxPos_];
      const Micros now = nowMicros();
      Micros anchor = start_;
      Micros recordedAnchor = 0;
      if (gate >= 0) {
        if (toolOrdinal_[size_t(gate)] >= toolPos_) return std::nullopt;  // the tool's bytes are still to come
        anchor = firstSeen_[size_t(gate)];
        recordedAnchor = events_[size_t(gate)].time;
      } else if (!opened_) {
        return std::nullopt;
      }
      const Micros due = anchor + std::max<Micros>(0, e.time - recordedAnchor);
      if (due > now) {
        wake = std::min(wake, due);
        return std::nullopt;
      }
      if (e.kind == Kind::BoxBytes) {
        if (!line_.write(e.bytes)) return ended(line_.writeFailure());
      } else {
        hangUp(index);
      }
      ++boxPos_;
      lastProgress_ = now;
    }
    return std::nullopt;
  }

  // The line hangs up as the trace has it. When the tool opens the port
  // again later in the trace, the line must come back: the device stays
  // and only the tool's side is hung up, where the system allows that.
  void hangUp(size_t index) {
    line_.flush(nowMicros() + kFlushBeforeHangUp);
    hungUp_ = true;
    if (lastOpen_ > index) {
      std::string error;
      if (link_.hangUpTool(error)) {
        hungUp_ = false;
        line_.armPortWatch(false);
        reopening_ = true;
        return;
      }
      std::fprintf(stderr, "boxsim: the trace reopens the port after its hang-up, but %s: the line goes for good\n",
                   error.c_str());
    }
    line_.hangUp();
  }

  // Compares what came with the tool's next bytes in the trace.
  std::optional<ReplayOutcome> take(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const size_t index = toolEvents_[toolPos_];
      const TraceEvent& e = events_[index];
      if (offset_ == 0) {
        firstSeen_[index] = line_.lastReadSeen();
        if (reopening_ && index > lastOpen_) {
          reopening_ = false;
          line_.armPortWatch(true);
        }
      }
      if (i == 0 && !accepted_[index].empty() &&
          std::find(accepted_[index].begin(), accepted_[index].end(), line_.settings()) == accepted_[index].end())
        return diverge(e.byteLines[offset_], "the tool sent " + hexBytes(bytes, size) + " at " +
                                                 settingsText(line_.settings()) + "; the trace has them at " +
                                                 settingsText(accepted_[index].front()));
      if (e.dateStamp) {
        stamp_.push_back(bytes[i]);
      } else if (bytes[i] != e.bytes[offset_]) {
        return divergeAtByte(e, offset_, "expected from the tool " +
                                             hexBytes(e.bytes.data() + offset_, e.bytes.size() - offset_) +
                                             ", came " + hexBytes(bytes + i, size - i));
      }
      if (++offset_ == e.bytes.size()) {
        if (e.dateStamp) {
          const std::string problem = stampProblem(stamp_);
          if (!problem.empty())
            return diverge(e.lineNumber, problem + " (the stamp carries the tool's clock: any one a box takes "
                                                   "is accepted in place of the recorded one)");
          stamp_.clear();
        }
        offset_ = 0;
        ++toolPos_;
      }
    }
    return std::nullopt;
  }

  // Everything in the trace has happened: the tool has only to let go of
  // the port, without another byte. A trace that ends without the close
  // (the tool was stopped) is matched once the patience has passed.
  ReplayOutcome finish() {
    if (hungUp_) return matched();
    uint8_t buffer[256];
    size_t got = 0;
    const LineEvent event = line_.read(buffer, sizeof buffer, got, lastProgress_ + kToolPatience);
    if (event == LineEvent::Data) return extraBytes(buffer, got);
    if (event == LineEvent::ToolGone || event == LineEvent::HungUp) return matched();
    if (event == LineEvent::GaveUp)
      return diverge(lastLine(), "boxsim's time limit ran out before the tool let go of the port");
    if (closes_)
      return diverge(lastLine(), "the trace has the port closed here; the tool kept it open for " +
                                     millisText(nowMicros() - lastProgress_));
    return matched();
  }

  ReplayOutcome matched() const {
    ReplayOutcome outcome;
    outcome.matched = true;
    outcome.verdict = "replay matched: " + std::to_string(toolBytes_) + " bytes from the tool and " +
                      std::to_string(boxBytes_) + " to it, as " + name_ + " has them";
    return outcome;
  }

  ReplayOutcome extraBytes(const uint8_t* bytes, size_t size) {
    const size_t after = toolEvents_.empty() ? 1 : events_[toolEvents_.back()].byteLines.back();
    return diverge(after + 1, "the trace has nothing more from the tool after line " + std::to_string(after) +
                                  ", came " + hexBytes(bytes, size));
  }

  ReplayOutcome nothingCame(Micros now) {
    const TraceEvent& e = toolEvent();
    return divergeAtByte(e, offset_, "expected from the tool " +
                                         hexBytes(e.bytes.data() + offset_, e.bytes.size() - offset_) +
                                         ", nothing came in " + millisText(now - lastProgress_));
  }

  ReplayOutcome ended(LineEvent event) {
    const std::string why = lineEventText(line_, event);
    if (toolPos_ < toolEvents_.size()) {
      const TraceEvent& e = toolEvent();
      return divergeAtByte(e, offset_, "expected from the tool " +
                                           hexBytes(e.bytes.data() + offset_, e.bytes.size() - offset_) +
                                           ", but " + why);
    }
    return diverge(events_[boxActions_[boxPos_]].lineNumber, "the box's bytes are still to be sent, but " + why);
  }

  // The place of a tool byte: its line, and which byte of the line it is.
  ReplayOutcome divergeAtByte(const TraceEvent& e, size_t offset, const std::string& what) {
    size_t first = offset;
    while (first > 0 && e.byteLines[first - 1] == e.byteLines[offset]) --first;
    return diverge(e.byteLines[offset], what, " (byte " + std::to_string(offset - first + 1) + ")");
  }

  // The last line of the trace that holds a record.
  size_t lastLine() const { return events_.empty() ? 1 : trace_.lines.size(); }

  ReplayOutcome diverge(size_t lineNumber, const std::string& what, const std::string& byte = "") {
    ReplayOutcome outcome;
    outcome.verdict =
        "replay diverged at line " + std::to_string(lineNumber) + byte + " of " + name_ + ": " + what;
    // A box action the tool's bytes allowed but whose delay had not passed.
    if (boxPos_ < boxActions_.size()) {
      const long gate = gates_[boxPos_];
      if (gate < 0 || toolOrdinal_[size_t(gate)] < toolPos_) {
        const TraceEvent& e = events_[boxActions_[boxPos_]];
        const Micros delay = e.time - (gate < 0 ? 0 : events_[size_t(gate)].time);
        outcome.details.push_back("the box had yet to send line " + std::to_string(e.lineNumber) + " (" +
                                  millisText(delay) + " after " +
                                  (gate < 0 ? std::string("the start") :
                                              "line " + std::to_string(events_[size_t(gate)].lineNumber)) +
                                  ")");
      }
    }
    std::vector<std::string> before;
    for (size_t n = std::min(lineNumber, trace_.lines.size() + 1) - 1; n >= 2 && before.size() < kShownRecords; --n) {
      const std::string& text = trace_.lines[n - 1];
      if (text.empty() || text[0] == '#') continue;
      before.push_back("  line " + std::to_string(n) + ": " +
                       (text.size() > kShownRecordWidth ? text.substr(0, kShownRecordWidth) + " ..." : text));
    }
    if (!before.empty()) {
      outcome.details.push_back("the last exchanges before it:");
      outcome.details.insert(outcome.details.end(), before.rbegin(), before.rend());
    }
    return outcome;
  }

  Line& line_;
  PtyLink& link_;
  const ReplayTrace& trace_;
  const std::vector<TraceEvent>& events_;
  std::string name_;

  std::vector<size_t> toolEvents_;  // indices of the tool's writes
  std::vector<size_t> toolOrdinal_; // per event: its place among them
  std::vector<std::vector<LineSettingsSeen>> accepted_;
  std::vector<Micros> firstSeen_;   // when the first byte of a tool write came
  size_t toolPos_ = 0;
  size_t offset_ = 0;
  std::vector<uint8_t> stamp_;

  std::vector<size_t> boxActions_;  // indices of the box's bytes and hang-ups
  std::vector<long> gates_;         // per action: the tool's write before it, -1 none
  size_t boxPos_ = 0;

  bool opened_ = false;  // the tool has opened the port
  size_t lastOpen_ = 0;
  bool closes_ = false;
  bool hungUp_ = false;
  bool reopening_ = false;
  uint64_t toolBytes_ = 0;
  uint64_t boxBytes_ = 0;
  Micros start_ = 0;  // when the tool opened the port
  Micros lastProgress_ = 0;
};

}  // namespace

ReplayOutcome replayTrace(Line& line, PtyLink& link, const ReplayTrace& trace, const std::string& name) {
  return Player(line, link, trace, name).run();
}

}  // namespace boxsim
