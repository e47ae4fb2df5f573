#include "trace/trace_log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace padload {

struct TraceLog::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::string pending;
  uint64_t lost = 0;
  uint64_t droppedSinceNote = 0;
  size_t inFlight = 0;
  size_t pendingLimit = 0;
  bool closing = false;
  bool finished = false;
  bool noWriter = false;  // its thread could not be started
  std::unique_ptr<ObserverFile> file;
};

namespace {

// The line's path wakes the writer only when this much is waiting; below
// it the writer looks by itself every kWriterPeriod, so recording a byte
// costs no system call.
constexpr size_t kWakeWriterBytes = 64 * 1024;
constexpr auto kWriterPeriod = std::chrono::milliseconds(20);

// Takes what is pending and writes it, until the log is closed and nothing
// is left. A file that refuses a write counts everything from then on as
// lost.
void writeOut(const std::shared_ptr<TraceLog::Shared>& shared) {
  std::string batch;
  bool refused = false;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait_for(lock, kWriterPeriod,
                          [&] { return shared->pending.size() >= kWakeWriterBytes || shared->closing; });
    if (shared->pending.empty()) {
      if (shared->closing) break;
      continue;
    }
    batch.swap(shared->pending);
    shared->inFlight = batch.size();
    lock.unlock();
    if (!refused) refused = !shared->file->write(batch.data(), batch.size());
    lock.lock();
    if (refused) shared->lost += batch.size();
    shared->inFlight = 0;
    batch.clear();
  }
  shared->file.reset();
  shared->finished = true;
  shared->done.notify_all();
}

// Says in the trace where records were dropped and how many bytes they had.
void noteDropped(TraceLog::Shared& shared) {
  if (shared.droppedSinceNote == 0) return;
  shared.pending += "# " + std::to_string(shared.droppedSinceNote) +
                    " bytes of records dropped here: the trace file did not keep up\n";
  shared.droppedSinceNote = 0;
}

}  // namespace

TraceLog::TraceLog(std::unique_ptr<ObserverFile> file, size_t pendingLimit) : shared_(std::make_shared<Shared>()) {
  shared_->file = std::move(file);
  shared_->pendingLimit = pendingLimit;
  // Without a writer nothing reaches the file: every record counts as lost.
  if (!startObserverThread([shared = shared_] { writeOut(shared); })) {
    shared_->file.reset();
    shared_->noWriter = true;
    shared_->finished = true;
  }
}

TraceLog::~TraceLog() { finish(0); }

void TraceLog::append(std::string_view text) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return;
    if (shared_->noWriter || shared_->pending.size() + text.size() > shared_->pendingLimit) {
      shared_->lost += text.size();
      shared_->droppedSinceNote += text.size();
      return;
    }
    noteDropped(*shared_);
    const bool wasBelow = shared_->pending.size() < kWakeWriterBytes;
    shared_->pending.append(text);
    if (!wasBelow || shared_->pending.size() < kWakeWriterBytes) return;
  }
  shared_->wake.notify_one();
}

uint64_t TraceLog::finish(uint32_t waitMs) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->closing) {
    noteDropped(*shared_);
    shared_->closing = true;
    shared_->wake.notify_one();
  }
  if (!shared_->done.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return shared_->finished; }))
    return shared_->lost + shared_->pending.size() + shared_->inFlight;
  return shared_->lost;
}

}  // namespace padload
