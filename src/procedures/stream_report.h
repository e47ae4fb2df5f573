#pragma once
// What the operator, and whoever watches the run, hear of a stream to a
// menu bootloader: its progress as it goes, and when the box ended it, the
// one message for the failure with the box's own words.

#include <cstdint>
#include <span>

namespace padload {

// How a stream's console figure is rounded.
enum class PercentRounding {
  Down,
  FullFrom99,  // 99 % shows as 100 %
};

// A stream's progress display: the watcher hears every report, the console
// shows the figure "%4i %% transfered" whenever it has grown (when shown at
// all).
class StreamProgress {
public:
  StreamProgress(bool shown, PercentRounding rounding) : shown_(shown), rounding_(rounding) {}
  // `done` of `total` is shown; the watcher of the run hears `taken`, the
  // part the box has taken (the same as `done` when not given).
  void report(uint64_t done, uint64_t total, uint64_t taken = UINT64_MAX);

private:
  bool shown_;
  PercentRounding rounding_;
  int percent_ = 0;
};

// The progress figure "%4i %% transfered" and the backspaces that let the
// next figure overwrite it.
void showTransferProgress(int percent);

// A stream begins: the box has said nothing about it yet.
void ForgetStreamBoxWords();
// The read that made the stream's rules end it: the box's own words in it
// (its "ERROR:" line, as far as it had come) are kept for the report.
void KeepStreamBoxWords(std::span<const uint8_t> reply);

// Prints the one message that stands for a failed stream's code, then, for
// a box that broke the stream off, its words or its STOP.
void ReportTransferFailure(uint32_t code);

}  // namespace padload
