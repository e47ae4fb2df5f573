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
// A tool write at least this long is a piece of a stream: the tool sends
// its pieces without waiting for the box (a handshake's bytes and a block
// with its header are all shorter), so the box's words in the middle of a
// stream may come after the tool's next piece, and the tool may have sent
// more of the stream than the trace has when an answer that ends it
// reaches the tool.
constexpr size_t kStreamPiece = 2048;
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
        case Kind::Interrupted:
          interrupted_ = e.text.empty() ? "a signal" : e.text;
          break;
      }
    }
    // The box's first action after the tool's last bytes.
    afterLastTool_ = boxActions_.size();
    for (size_t n = 0; n < boxActions_.size(); ++n)
      if (gates_[n] >= 0 && toolEvents_.size() > 0 && size_t(gates_[n]) == toolEvents_.back()) {
        afterLastTool_ = n;
        break;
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
          if (!toolLeft) {
            if (trace_.cut || !interrupted_.empty()) return finish();
            if (!inFlight(got)) return extraBytes(buffer, got);
            lastProgress_ = now;
            break;
          }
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

  bool streamPiece(long index) const { return index >= 0 && events_[size_t(index)].bytes.size() >= kStreamPiece; }

  // When the box's action number `n` is due: its recorded delay after the
  // first byte of the tool's write before it (or after the tool's opening).
  Micros dueOf(size_t n) const {
    const long gate = gates_[n];
    const Micros anchor = gate >= 0 ? firstSeen_[size_t(gate)] : start_;
    const Micros recordedAnchor = gate >= 0 ? events_[size_t(gate)].time : 0;
    return anchor + std::max<Micros>(0, events_[boxActions_[n]].time - recordedAnchor);
  }

  // Bytes beyond the trace's last ones from the tool: the rest of a stream
  // that the tool had sent before the box's answer that ended it reached
  // the tool. In the recording the answer came after a certain amount of
  // the stream; in the replay the tool may well have sent more by the time
  // it reads the answer. Those bytes are counted, not compared (the trace
  // does not have them).
  bool inFlight(size_t got) {
    if (toolEvents_.empty() || !streamPiece(long(toolEvents_.back())) || afterLastTool_ == boxActions_.size())
      return false;
    // The answer goes out ahead of them, its delay or not: they show that
    // the tool is still at the stream the answer ends.
    while (boxPos_ <= afterLastTool_)
      if (perform(boxPos_)) return false;
    inFlight_ += got;
    return true;
  }

  // The time the tool gets for its next bytes: twice the gap the trace has
  // before them, and the patience on top.
  Micros allowance(size_t index) const {
    const Micros gap = index > 0 ? std::max<Micros>(0, events_[index].time - events_[index - 1].time) : 0;
    return 2 * gap + kToolPatience;
  }

  std::optional<ReplayOutcome> performDueBoxActions(Micros& wake) {
    while (boxPos_ < boxActions_.size()) {
      const long gate = gates_[boxPos_];
      const Micros now = nowMicros();
      if (gate >= 0) {
        if (toolOrdinal_[size_t(gate)] >= toolPos_) return std::nullopt;  // the tool's bytes are still to come
      } else if (!opened_) {
        return std::nullopt;
      }
      const Micros due = dueOf(boxPos_);
      if (due > now) {
        wake = std::min(wake, due);
        return std::nullopt;
      }
      if (auto failed = perform(boxPos_)) return failed;
    }
    return std::nullopt;
  }

  // The box's action number `n`: its bytes go out, or the line hangs up.
  std::optional<ReplayOutcome> perform(size_t n) {
    const size_t index = boxActions_[n];
    const TraceEvent& e = events_[index];
    if (e.kind == Kind::BoxBytes) {
      if (!line_.write(e.bytes)) return ended(line_.writeFailure());
    } else {
      hangUp(index);
    }
    ++boxPos_;
    lastProgress_ = nowMicros();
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
        if (auto early = answerStillDue(index, bytes + i, size - i)) return early;
        runAt_ = 0;
        sum_ = 0;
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
      if (const TraceEvent::Stripped* run = strippedRun(e)) {
        sum_ += bytes[i];
        if (offset_ + 1 == run->from + run->count) {
          if (sum_ != run->sum) {
            char sums[64];
            std::snprintf(sums, sizeof sums, "sum to 0x%x, the trace has 0x%x", unsigned(sum_), unsigned(run->sum));
            return diverge(e.byteLines[run->from], "the tool sent other bytes than the trace has: its " +
                                                       std::to_string(run->count) + " bytes here " + sums +
                                                       " (the trace keeps only their count and sum)");
          }
          sum_ = 0;
        }
      } else if (e.dateStamp) {
        stamp_.push_back(bytes[i]);
      } else if (bytes[i] != e.bytes[offset_]) {
        return divergeAtByte(e, offset_, "the tool sent other bytes than the trace has: expected from the tool " +
                                             expected(e, offset_) + ", came " + hexBytes(bytes + i, size - i));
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

  // The run of stripped bytes the next byte of `e` falls in, if any.
  const TraceEvent::Stripped* strippedRun(const TraceEvent& e) {
    while (runAt_ < e.stripped.size() && offset_ >= e.stripped[runAt_].from + e.stripped[runAt_].count) ++runAt_;
    if (runAt_ < e.stripped.size() && offset_ >= e.stripped[runAt_].from) return &e.stripped[runAt_];
    return nullptr;
  }

  // What the trace has from the tool from `offset` of `e` on.
  std::string expected(const TraceEvent& e, size_t offset) const {
    for (const TraceEvent::Stripped& run : e.stripped)
      if (offset >= run.from && offset < run.from + run.count)
        return std::to_string(run.from + run.count - offset) + " bytes the trace keeps only as their count and sum";
    return hexBytes(e.bytes.data() + offset, e.bytes.size() - offset);
  }

  // The first bytes of the tool's write `index` have come: an answer of
  // the box's that the trace has before them must have been given by
  // then. Answers already due go out now; one that came due only after
  // these bytes came means the tool did not wait for it, unless the tool
  // is in a stream, which it sends without waiting for the box's words.
  std::optional<ReplayOutcome> answerStillDue(size_t index, const uint8_t* bytes, size_t size) {
    if (boxPos_ == boxActions_.size() || boxActions_[boxPos_] > index) return std::nullopt;
    const Micros seen = line_.lastReadSeen();
    const long gate = gates_[boxPos_];
    if (dueOf(boxPos_) > seen && !streamPiece(gate) && !streamPiece(long(index))) {
      const TraceEvent& answer = events_[boxActions_[boxPos_]];
      const Micros anchor = gate >= 0 ? firstSeen_[size_t(gate)] : start_;
      const Micros recordedAnchor = gate >= 0 ? events_[size_t(gate)].time : 0;
      const std::string after = gate >= 0 ? "line " + std::to_string(events_[size_t(gate)].lineNumber) : "the start";
      const Micros sent = seen - anchor;
      const Micros recorded = events_[index].time - recordedAnchor;
      const std::string who =
          sent < recorded
              ? "the tool did not wait for it (it sent these " + millisText(sent) + " after " + after +
                    ", the trace has them " + millisText(recorded) + " after it)"
              : "the box's answer was not yet due (the trace has it " +
                    millisText(answer.time - recordedAnchor) + " after " + after + ", the tool sent these after " +
                    millisText(sent) + ")";
      return diverge(events_[index].byteLines[0], "the tool sent " + hexBytes(bytes, size) +
                                                      " before the box's answer at line " +
                                                      std::to_string(answer.lineNumber) +
                                                      ", which the trace has first: " + who);
    }
    // Due, or words in a stream: they go out ahead of these bytes.
    while (boxPos_ < boxActions_.size() && boxActions_[boxPos_] < index) {
      if (auto ended = perform(boxPos_)) return ended;
    }
    return std::nullopt;
  }

  // Everything in the trace has happened: the tool has only to let go of
  // the port, without another byte (but the rest of a stream it had in
  // flight). A trace that ends without the close (the tool was stopped) is
  // matched once the patience has passed. A trace cut short, or one that
  // ends where the tool was interrupted, has no more to compare: the
  // replay ends there and says so.
  ReplayOutcome finish() {
    if (hungUp_ || trace_.cut || !interrupted_.empty()) return matched();
    uint8_t buffer[4096];
    for (;;) {
      size_t got = 0;
      const LineEvent event = line_.read(buffer, sizeof buffer, got, lastProgress_ + kToolPatience);
      if (event == LineEvent::Data) {
        if (!inFlight(got)) return extraBytes(buffer, got);
        lastProgress_ = nowMicros();
        continue;
      }
      if (event == LineEvent::ToolGone || event == LineEvent::HungUp) return matched();
      if (event == LineEvent::GaveUp)
        return diverge(lastLine(), "boxsim's time limit ran out before the tool let go of the port");
      if (closes_)
        return diverge(lastLine(), "the trace has the port closed here; the tool kept it open for " +
                                       millisText(nowMicros() - lastProgress_));
      return matched();
    }
  }

  ReplayOutcome matched() const {
    ReplayOutcome outcome;
    outcome.matched = true;
    outcome.partial = trace_.cut || !interrupted_.empty();
    const std::string amounts =
        std::to_string(toolBytes_) + " bytes from the tool and " + std::to_string(boxBytes_) + " to it";
    if (trace_.cut)
      outcome.verdict = "replay matched up to the cut: " + amounts + ", as " + name_ + " has them up to line " +
                        std::to_string(trace_.cutAfter) + ", where the trace is cut (what the run did after it is " +
                        "not known)";
    else if (!interrupted_.empty())
      outcome.verdict = "replay matched up to the interruption: " + amounts + ", as " + name_ +
                        " has them until the tool was interrupted (" + interrupted_ + ")";
    else
      outcome.verdict = "replay matched: " + amounts + ", as " + name_ + " has them";
    if (inFlight_ > 0)
      outcome.details.push_back("the tool's stream ran on " + std::to_string(inFlight_) +
                                " bytes past the trace's before the box's answer at line " +
                                std::to_string(events_[boxActions_[afterLastTool_]].lineNumber) +
                                " reached it (bytes in flight, not compared)");
    return outcome;
  }

  ReplayOutcome extraBytes(const uint8_t* bytes, size_t size) {
    const size_t after = toolEvents_.empty() ? 1 : events_[toolEvents_.back()].byteLines.back();
    return diverge(after + 1, "the tool sent more than the trace has: nothing more from the tool after line " +
                                  std::to_string(after) + ", came " + hexBytes(bytes, size));
  }

  ReplayOutcome nothingCame(Micros now) {
    const TraceEvent& e = toolEvent();
    return divergeAtByte(e, offset_, "the tool sent less than the trace has: expected from the tool " +
                                         expected(e, offset_) + ", nothing came in " + millisText(now - lastProgress_));
  }

  ReplayOutcome ended(LineEvent event) {
    const std::string why = lineEventText(line_, event);
    if (toolPos_ < toolEvents_.size()) {
      const TraceEvent& e = toolEvent();
      return divergeAtByte(e, offset_, "the tool sent less than the trace has: expected from the tool " +
                                           expected(e, offset_) + ", but " + why);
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
  std::string interrupted_;     // the signal that ended the trace, if one did
  size_t afterLastTool_ = 0;    // the box's first action after the tool's last bytes
  uint64_t inFlight_ = 0;       // stream bytes the tool sent past the trace's
  size_t runAt_ = 0;            // the stripped run of the tool's write at hand
  uint32_t sum_ = 0;            // and the sum of its bytes so far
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
