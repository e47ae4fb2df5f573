#pragma once
#include <string>
#include <vector>

#include "line.h"
#include "pty_link.h"
#include "replay_trace.h"

namespace boxsim {

// How a replay ended: every byte the tool sent as the trace has it, or the
// first place where it did otherwise.
struct ReplayOutcome {
  bool matched = false;
  // Matched as far as the trace goes, but it ends before the run did (it
  // is cut, or the tool was interrupted): the tool is not waited for.
  bool partial = false;
  std::string verdict;               // one line
  std::vector<std::string> details;  // what led up to a divergence
};

// Plays the box's side of a recorded run against the tool on `line`: takes
// the tool's bytes and compares them with the trace's, in order, with the
// line settings the trace has them at, and sends the box's bytes in order,
// each once the tool's bytes before it in the trace have come and its
// recorded delay after them has passed. The trace's order decides, the
// delays only bound it: tool bytes the trace has after an answer that come
// before the answer was due have diverged (in a stream, which the tool sends
// without waiting, the answer goes out ahead of them instead), and the rest
// of a stream that an answer ends may run on past the trace. A slow tool is
// waited for; a tool that sends another byte, or nothing for much longer
// than the trace's gap, has diverged. `name` is the trace's file, for the
// report.
ReplayOutcome replayTrace(Line& line, PtyLink& link, const ReplayTrace& trace, const std::string& name);

}  // namespace boxsim
