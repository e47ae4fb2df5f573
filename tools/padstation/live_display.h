#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "display_output.h"
#include "port_state.h"

namespace padstation {

// What the operator sees. On a terminal: one line per port, rewritten in
// place at most four times a second, each cut to the terminal's width so
// that the block never scrolls. Otherwise: every event as a plain line,
// with the port in front. Nothing of it waits for the reader: redraws and
// event lines other than results are dropped while the output is full.
class LiveDisplay {
public:
  // `columns`: the terminal's width (0: unknown, 80 is taken).
  LiveDisplay(DisplayOutput& out, bool live, const std::vector<PortState>& ports, int columns);

  bool live() const { return live_; }
  // An event arrived on a port (printed at once in plain mode; a result or
  // end event is kept until it is out, the others may be dropped).
  void event(const PortState& port, const std::string& line, bool result);
  // The terminal's width changed.
  void resize(int columns);
  // Milliseconds until the next redraw is due; -1 when none is pending.
  int msUntilDraw(uint64_t nowMs) const;
  // Redraws when one is due (or `force`: the last one, never dropped).
  void draw(uint64_t nowMs, bool force = false);

private:
  DisplayOutput& out_;
  const std::vector<PortState>& ports_;
  bool live_;
  int columns_;
  bool drawn_ = false;
  bool dirty_ = true;
  uint64_t lastDrawMs_ = 0;
};

// The live line of one port, at most `columns` - 1 columns wide (the last
// column would make some terminals wrap): a long port name loses its
// middle, the rest is cut at the end.
std::string portLine(const PortState& port, size_t labelWidth, int columns);

// `text` in at most `columns` columns (one per UTF-8 character): its
// beginning and its end, with "..." for what is left out of the middle.
std::string shortenMiddle(const std::string& text, size_t columns);

}  // namespace padstation
