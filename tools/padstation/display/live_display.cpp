#include "display/live_display.h"

#include <algorithm>
#include <cstdio>

#include "core/event_fields.h"
#include "platform/process/station_host.h"

namespace padstation {

namespace {

constexpr uint64_t kDrawIntervalMs = 250;
constexpr int kDefaultColumns = 80;
// The port's name gets what the rest leaves, but never less than this.
constexpr size_t kMinLabelColumns = 12;
// "  box NNNN " and " last: " around the phase.
constexpr size_t kFixedColumns = 18;
// The phase's column, and what it keeps on a narrow line ("ended, status 0").
constexpr size_t kPhaseColumns = 28;
constexpr size_t kMinPhaseColumns = 16;
// What the last result is given before the port's name gets more.
constexpr size_t kLastColumns = 16;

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

std::string lastResultText(const PortView& port) {
  if (port.lastResult.empty()) return "-";
  if (port.lastResult == "ok") {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "ok %.1f s", port.lastSeconds);
    return seconds;
  }
  // The box's own words tell the operator at the box most; the catalogue
  // number and the explanation are in the log and the record.
  std::string words = port.lastBoxWords;
  if (words.empty()) words = port.lastExplanation;
  if (words.starts_with("padload: ")) words.erase(0, 9);
  if (words.empty()) words = port.lastCatalogue;
  return words.empty() ? port.lastResult : port.lastResult + ": " + words;
}

std::string portLine(const PortView& port, size_t labelWidth, int columns) {
  const size_t width = static_cast<size_t>(std::max(columns, 2) - 1);
  std::string label = shortenMiddle(oneLine(port.label), labelWidth);
  label.append(labelWidth - std::min(labelWidth, columnsOf(label)), ' ');
  std::string phase = port.phase;
  if (port.percent >= 0) phase += " " + std::to_string(port.percent) + "%";
  phase = oneLine(phase);
  const std::string last = oneLine(lastResultText(port));
  // The phase gives way to the last result down to what shows a transfer.
  const size_t rest = width > labelWidth + kFixedColumns ? width - labelWidth - kFixedColumns : 0;
  const size_t lastColumns = columnsOf(last);
  const size_t phaseWidth =
      std::min(kPhaseColumns, std::max(std::min(kMinPhaseColumns, columnsOf(phase)),
                                       rest > lastColumns ? rest - lastColumns : size_t{0}));
  std::string shownPhase = phase.substr(0, bytesFor(phase, phaseWidth));
  shownPhase.append(phaseWidth - std::min(phaseWidth, columnsOf(shownPhase)), ' ');
  char box[32];
  std::snprintf(box, sizeof box, "  box %-4d ", port.box);
  const std::string line = label + box + shownPhase + " last: " + last;
  return line.substr(0, bytesFor(line, width));
}

LiveDisplay::LiveDisplay(ConsoleOutput& out, bool live, int columns)
    : out_(out), live_(live), columns_(columns > 0 ? columns : kDefaultColumns) {}

std::unique_ptr<StationOutput> makeLiveDisplay(ConsoleOutput& out, bool plain) {
  return std::make_unique<LiveDisplay>(out, !plain && padload::stdoutIsTerminal(), padload::consoleColumns());
}

void LiveDisplay::started(const StationInfo& info) {
  ports_ = info.ports;
  draw(0, true);
}

void LiveDisplay::update(const PortView& port) {
  if (port.index >= ports_.size()) ports_.resize(port.index + 1);
  ports_[port.index] = port;
  dirty_ = true;
}

void LiveDisplay::event(const PortView& port, const std::string& eventLine) {
  update(port);
  if (live_) return;
  const auto e = EventFields::parse(eventLine);
  const bool result = e && (e->event() == "result" || e->event() == "end");
  out_.write(port.label + ": " + eventLine + "\n", !result);
}

void LiveDisplay::changed(const PortView& port) {
  const bool news = port.index >= ports_.size() || ports_[port.index].phase != port.phase;
  update(port);
  if (!live_ && news) out_.write(port.label + ": " + port.phase + "\n", true);
}

void LiveDisplay::notice(const std::string& line) {
  lastNotice_ = line;
  dirty_ = true;
}

void LiveDisplay::terminalResized() { resize(padload::consoleColumns()); }

void LiveDisplay::ending(unsigned /*graceMs*/) { draw(0, true); }

std::vector<std::string> LiveDisplay::summary() const {
  if (out_.dropped() == 0) return {};
  return {"padstation: " + std::to_string(out_.dropped()) + " display " + (live_ ? "redraws" : "event lines") +
          " dropped while the output was full"};
}

void LiveDisplay::resize(int columns) {
  if (columns > 0 && columns != columns_) {
    columns_ = columns;
    dirty_ = true;
  }
}

int LiveDisplay::msUntilDue(uint64_t nowMs) const {
  if (!live_ || !dirty_) return -1;
  const uint64_t due = lastDrawMs_ + kDrawIntervalMs;
  return nowMs >= due ? 0 : static_cast<int>(due - nowMs);
}

void LiveDisplay::draw(uint64_t nowMs, bool force) {
  if (!live_ || (!force && msUntilDue(nowMs) != 0)) return;
  size_t labelWidth = 0;
  for (const PortView& p : ports_) labelWidth = std::max(labelWidth, columnsOf(p.label));
  const size_t others = kFixedColumns + kPhaseColumns + kLastColumns + 1;
  const size_t room = static_cast<size_t>(columns_) > others ? static_cast<size_t>(columns_) - others : 0;
  labelWidth = std::min(labelWidth, std::max(room, kMinLabelColumns));
  const size_t lines = ports_.size() + (drawnNotice_ ? 1 : 0);
  std::string text;
  // Back to the first port's line, then each line cleared and rewritten.
  if (drawn_ && lines > 0) text += "\x1b[" + std::to_string(lines) + "A";
  for (const PortView& p : ports_) text += "\r\x1b[K" + portLine(p, labelWidth, columns_) + "\n";
  const bool withNotice = !lastNotice_.empty();
  if (withNotice) {
    const size_t width = static_cast<size_t>(std::max(columns_, 2) - 1);
    const std::string line = oneLine(lastNotice_);
    text += "\r\x1b[K" + line.substr(0, bytesFor(line, width)) + "\n";
  }
  // A redraw that cannot go out now is dropped: the next one shows the
  // same ports newer. A dropped one leaves the cursor where the last one
  // that went out left it.
  const size_t droppedBefore = out_.dropped();
  out_.write(text, !force);
  lastDrawMs_ = nowMs;
  if (out_.dropped() != droppedBefore) return;
  drawn_ = true;
  drawnNotice_ = withNotice;
  dirty_ = false;
}

}  // namespace padstation
