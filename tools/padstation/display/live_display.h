#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/console_output.h"
#include "core/station_output.h"

namespace padstation {

using padload::ConsoleOutput;

// What the operator sees. On a terminal: one line per port, rewritten in
// place at most four times a second, each cut to the terminal's width so
// that the block never scrolls, and below it the last line the station
// told the operator. Otherwise: every event as a plain line, with the port
// in front, and a line for each change of a port without an event (its
// device gone, its run started again). Nothing of it waits for the
// reader: redraws and event lines other than results are dropped while
// the output is full.
class LiveDisplay : public StationOutput {
public:
  // `columns`: the terminal's width (0: unknown, 80 is taken).
  LiveDisplay(ConsoleOutput& out, bool live, int columns);

  bool live() const { return live_; }
  void started(const StationInfo& info) override;
  void event(const PortView& port, const std::string& eventLine) override;
  void changed(const PortView& port) override;
  void notice(const std::string& line) override;
  int msUntilDue(uint64_t nowMs) const override;
  void due(uint64_t nowMs) override { draw(nowMs); }
  void terminalResized() override;
  void ending(unsigned graceMs) override;
  std::vector<std::string> summary() const override;

  // The terminal's width changed.
  void resize(int columns);
  // Redraws when one is due (or `force`: the last one, never dropped).
  void draw(uint64_t nowMs, bool force = false);

private:
  void update(const PortView& port);

  ConsoleOutput& out_;
  std::vector<PortView> ports_;
  std::string lastNotice_;
  bool live_;
  int columns_;
  bool drawn_ = false;
  bool drawnNotice_ = false;  // the last redraw had the notice line
  bool dirty_ = true;
  uint64_t lastDrawMs_ = 0;
};

// The display on the station's standard output: live on a terminal unless
// `plain`.
std::unique_ptr<StationOutput> makeLiveDisplay(ConsoleOutput& out, bool plain);

// The last box's result in a few words, the box's own first: "ok 12.3 s",
// "failed: ERROR: flash programming failed", "interrupted".
std::string lastResultText(const PortView& port);

// The live line of one port, at most `columns` - 1 columns wide (the last
// column would make some terminals wrap): a long port name loses its
// middle; on a narrow line the phase gives way before the last result.
std::string portLine(const PortView& port, size_t labelWidth, int columns);

// `text` in at most `columns` columns (one per UTF-8 character): its
// beginning and its end, with "..." for what is left out of the middle.
std::string shortenMiddle(const std::string& text, size_t columns);

}  // namespace padstation
