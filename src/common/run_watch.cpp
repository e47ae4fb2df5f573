/*
 * Passes each report to the one registered watcher, held in a file-level pointer; while none is
 * set, every call returns without doing anything.
 */
#include "common/run_watch.h"

namespace padload {

namespace {

RunWatcher* gWatcher = nullptr;

}  // namespace

// A new watcher replaces the previous one, and nullptr stops all reports.
void setRunWatcher(RunWatcher* watcher) { gWatcher = watcher; }

void watchFailureMessage(int number, std::string_view printed) {
  if (gWatcher) gWatcher->failureMessage(number, printed);
}

void watchExplanation(std::string_view line) {
  if (gWatcher) gWatcher->explanation(line);
}

void watchBoxWords(std::string_view words) {
  if (gWatcher) gWatcher->boxWords(words);
}

void watchWaiting(std::string_view subject, uint32_t waitedMs, std::string_view boxText, std::string_view notice) {
  if (gWatcher) gWatcher->waiting(subject, waitedMs, boxText, notice);
}

void watchProgress(uint64_t done, uint64_t total) {
  if (gWatcher) gWatcher->progress(done, total);
}

}  // namespace padload
