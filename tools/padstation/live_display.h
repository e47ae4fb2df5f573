#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "port_state.h"

namespace padstation {

// What the operator sees. On a terminal: one line per port, rewritten in
// place at most four times a second. Otherwise: every event as a plain
// line, with the port in front.
class LiveDisplay {
public:
  LiveDisplay(bool live, const std::vector<PortState>& ports);

  bool live() const { return live_; }
  // An event arrived on a port (printed at once in plain mode).
  void event(const PortState& port, const std::string& line);
  // Milliseconds until the next redraw is due; -1 when none is pending.
  int msUntilDraw(uint64_t nowMs) const;
  // Redraws when one is due (or `force`).
  void draw(uint64_t nowMs, bool force = false);

private:
  const std::vector<PortState>& ports_;
  bool live_;
  bool drawn_ = false;
  bool dirty_ = true;
  uint64_t lastDrawMs_ = 0;
};

// The live line of one port.
std::string portLine(const PortState& port, size_t labelWidth);

}  // namespace padstation
