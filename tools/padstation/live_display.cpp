#include "live_display.h"

#include <algorithm>
#include <cstdio>

namespace padstation {

namespace {

constexpr uint64_t kDrawIntervalMs = 250;
constexpr int kDefaultColumns = 80;
// The port's name gets what the state leaves, but never less than this.
constexpr size_t kMinLabelColumns = 12;
constexpr size_t kStateColumns = 48;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t columnsOf(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

// The byte offset after the first `columns` characters.
size_t bytesFor(const std::string& text, size_t columns) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if (continuation(text[at])) continue;
    if (seen++ == columns) break;
  }
  return at;
}

// One screen line: control characters (a newline in a message) would move
// the cursor out of the block.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

}  // namespace

std::string shortenMiddle(const std::string& text, size_t columns) {
  const size_t have = columnsOf(text);
  if (have <= columns) return text;
  if (columns <= 3) return text.substr(0, bytesFor(text, columns));
  // The end of a device name tells adapters apart (by-id serial, port).
  const size_t head = (columns - 3) / 4;
  const size_t tail = columns - 3 - head;
  return text.substr(0, bytesFor(text, head)) + "..." + text.substr(bytesFor(text, have - tail));
}

std::string portLine(const PortState& port, size_t labelWidth, int columns) {
  const size_t width = static_cast<size_t>(std::max(columns, 2) - 1);
  std::string label = shortenMiddle(oneLine(port.label), labelWidth);
  label.append(labelWidth - std::min(labelWidth, columnsOf(label)), ' ');
  std::string phase = port.phase;
  if (port.percent >= 0) phase += " " + std::to_string(port.percent) + "%";
  char state[512];
  std::snprintf(state, sizeof state, "  box %-4d %-28.28s last: %s", port.boxes() + (port.boxOpen ? 1 : 0),
                oneLine(phase).c_str(), oneLine(port.last).c_str());
  const std::string line = label + state;
  return line.substr(0, bytesFor(line, width));
}

LiveDisplay::LiveDisplay(DisplayOutput& out, bool live, const std::vector<PortState>& ports, int columns)
    : out_(out), ports_(ports), live_(live), columns_(columns > 0 ? columns : kDefaultColumns) {}

void LiveDisplay::event(const PortState& port, const std::string& line, bool result) {
  dirty_ = true;
  if (!live_) out_.write(port.label + ": " + line + "\n", !result);
}

void LiveDisplay::resize(int columns) {
  if (columns > 0 && columns != columns_) {
    columns_ = columns;
    dirty_ = true;
  }
}

int LiveDisplay::msUntilDraw(uint64_t nowMs) const {
  if (!live_ || !dirty_) return -1;
  const uint64_t due = lastDrawMs_ + kDrawIntervalMs;
  return nowMs >= due ? 0 : static_cast<int>(due - nowMs);
}

void LiveDisplay::draw(uint64_t nowMs, bool force) {
  if (!live_ || (!force && msUntilDraw(nowMs) != 0)) return;
  size_t labelWidth = 0;
  for (const PortState& p : ports_) labelWidth = std::max(labelWidth, columnsOf(p.label));
  const size_t room = static_cast<size_t>(columns_) > kStateColumns ? static_cast<size_t>(columns_) - kStateColumns : 0;
  labelWidth = std::min(labelWidth, std::max(room, kMinLabelColumns));
  std::string text;
  // Back to the first port's line, then each line cleared and rewritten.
  if (drawn_) text += "\x1b[" + std::to_string(ports_.size()) + "A";
  for (const PortState& p : ports_) text += "\r\x1b[K" + portLine(p, labelWidth, columns_) + "\n";
  // A redraw that cannot go out now is dropped: the next one shows the
  // same ports newer. A dropped one leaves the cursor where the last one
  // that went out left it.
  const size_t droppedBefore = out_.dropped();
  out_.write(text, !force);
  lastDrawMs_ = nowMs;
  if (out_.dropped() != droppedBefore) return;
  drawn_ = true;
  dirty_ = false;
}

}  // namespace padstation
