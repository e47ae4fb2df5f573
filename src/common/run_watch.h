#pragma once
// What a program watching the run hears from below the run driver: the
// words of a failure (for the box's result), a wait that has heard nothing
// for long, the transfer's progress. The catalogue, the line's waits and
// the progress displays report here and know nothing of who listens; the
// status events listen while they have a destination. Without a listener
// every report returns at once.

#include <cstdint>
#include <string_view>

namespace padload {

class RunWatcher {
public:
  virtual ~RunWatcher() = default;
  // A catalogue message that reports a failure was printed (its text as
  // printed).
  virtual void failureMessage(int number, std::string_view printed) = 0;
  // A `padload: ` line that explains a failure was printed.
  virtual void explanation(std::string_view line) = 0;
  // The box's own words about a failure (its "ERROR:" line, a 5.x box's
  // final text, its STOP).
  virtual void boxWords(std::string_view words) = 0;
  // A wait without a limit has heard nothing for `waitedMs`: `subject`
  // names what it waits for, `boxText` the box's text where it waits for
  // one, `notice` the line printed.
  virtual void waiting(std::string_view subject, uint32_t waitedMs, std::string_view boxText,
                       std::string_view notice) = 0;
  // `done` of `total` bytes have gone to the box.
  virtual void progress(uint64_t done, uint64_t total) = 0;
};

// The one listener (nullptr: none). It must outlive its turn.
void setRunWatcher(RunWatcher* watcher);

void watchFailureMessage(int number, std::string_view printed);
void watchExplanation(std::string_view line);
void watchBoxWords(std::string_view words);
void watchWaiting(std::string_view subject, uint32_t waitedMs, std::string_view boxText, std::string_view notice);
void watchProgress(uint64_t done, uint64_t total);

}  // namespace padload
