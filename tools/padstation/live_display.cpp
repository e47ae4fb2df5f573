#include "live_display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace padstation {

namespace {

constexpr uint64_t kDrawIntervalMs = 250;

void writeOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string portLine(const PortState& port, size_t labelWidth) {
  std::string phase = port.phase;
  if (port.percent >= 0) phase += " " + std::to_string(port.percent) + "%";
  char line[512];
  std::snprintf(line, sizeof line, "%-*s  box %-4d %-28.28s last: %s", static_cast<int>(labelWidth),
                port.label.c_str(), port.boxes() + (port.boxOpen ? 1 : 0), phase.c_str(), port.last.c_str());
  return line;
}

LiveDisplay::LiveDisplay(bool live, const std::vector<PortState>& ports) : ports_(ports), live_(live) {}

void LiveDisplay::event(const PortState& port, const std::string& line) {
  dirty_ = true;
  if (!live_) writeOut(port.label + ": " + line + "\n");
}

int LiveDisplay::msUntilDraw(uint64_t nowMs) const {
  if (!live_ || !dirty_) return -1;
  const uint64_t due = lastDrawMs_ + kDrawIntervalMs;
  return nowMs >= due ? 0 : static_cast<int>(due - nowMs);
}

void LiveDisplay::draw(uint64_t nowMs, bool force) {
  if (!live_ || (!force && msUntilDraw(nowMs) != 0)) return;
  size_t labelWidth = 0;
  for (const PortState& p : ports_) labelWidth = std::max(labelWidth, p.label.size());
  std::string text;
  // Back to the first port's line, then each line cleared and rewritten.
  if (drawn_) text += "\x1b[" + std::to_string(ports_.size()) + "A";
  for (const PortState& p : ports_) text += "\r\x1b[K" + portLine(p, labelWidth) + "\n";
  writeOut(text);
  drawn_ = true;
  dirty_ = false;
  lastDrawMs_ = nowMs;
}

}  // namespace padstation
