#include "trace/trace_log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/last_error.h"

namespace padload {

struct TraceLog::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  // What waits for the file, in pieces of at most kChunkBytes that end
  // with a whole line (the file is then never left inside a record
  // between two writes).
  std::deque<std::string> pending;
  size_t pendingBytes = 0;
  uint64_t lost = 0;
  uint64_t droppedSinceNote = 0;
  uint64_t writtenBytes = 0;  // what the file has taken, to see it move
  size_t inFlight = 0;
  size_t pendingLimit = 0;
  uint32_t refusal = 0;
  bool closing = false;
  bool abandoned = false;
  bool finished = false;
  bool noWriter = false;  // its thread could not be started
  std::unique_ptr<ObserverFile> file;

  void add(std::string_view text) {
    while (!text.empty()) {
      if (pending.empty() || pending.back().size() >= kChunkBytes) pending.emplace_back();
      std::string& last = pending.back();
      const size_t room = kChunkBytes - last.size();
      size_t n = text.size();
      if (n > room) {
        const size_t lineEnd = text.rfind('\n', room - 1);
        if (lineEnd != std::string_view::npos) {
          n = lineEnd + 1;
        } else if (!last.empty()) {
          pending.emplace_back();
          continue;
        } else {
          n = room;  // a line longer than a piece
        }
      }
      last.append(text.substr(0, n));
      text.remove_prefix(n);
      pendingBytes += n;
    }
  }
  void dropPending() {
    lost += pendingBytes;
    std::deque<std::string>().swap(pending);
    pendingBytes = 0;
  }
};

namespace {

// The line's path wakes the writer only when this much is waiting; below
// it the writer looks by itself every kWriterPeriod, so recording a byte
// costs no system call.
constexpr size_t kWakeWriterBytes = 64 * 1024;
constexpr auto kWriterPeriod = std::chrono::milliseconds(20);

// Takes what is pending and writes it, a piece at a time, until the log is
// closed and nothing is left (or it was given up). A file that refuses a
// write counts everything from then on as lost.
void writeOut(const std::shared_ptr<TraceLog::Shared>& shared) {
  std::string batch;
  bool refused = false;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait_for(lock, kWriterPeriod, [&] {
      return shared->pendingBytes >= kWakeWriterBytes || shared->closing || shared->abandoned;
    });
    if (shared->abandoned) shared->dropPending();
    if (shared->pending.empty()) {
      if (shared->closing) break;
      continue;
    }
    batch.swap(shared->pending.front());
    shared->pending.pop_front();
    shared->pendingBytes -= batch.size();
    shared->inFlight = batch.size();
    lock.unlock();
    uint32_t code = 0;
    if (!refused && !shared->file->write(batch.data(), batch.size())) {
      refused = true;
      code = lastError();
    }
    lock.lock();
    if (refused) {
      shared->lost += batch.size();
      if (shared->refusal == 0) shared->refusal = code;
    } else {
      shared->writtenBytes += batch.size();
    }
    shared->inFlight = 0;
    batch.clear();
    shared->done.notify_all();
  }
  shared->file.reset();
  shared->finished = true;
  shared->done.notify_all();
}

// Says in the trace where records were dropped and how many bytes they had.
void noteDropped(TraceLog::Shared& shared) {
  if (shared.droppedSinceNote == 0) return;
  shared.add("# " + std::to_string(shared.droppedSinceNote) +
             " bytes of records dropped here: the trace file did not keep up\n");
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
    if (shared_->noWriter || shared_->pendingBytes + text.size() > shared_->pendingLimit) {
      shared_->lost += text.size();
      shared_->droppedSinceNote += text.size();
      return;
    }
    noteDropped(*shared_);
    const bool wasBelow = shared_->pendingBytes < kWakeWriterBytes;
    shared_->add(text);
    if (!wasBelow || shared_->pendingBytes < kWakeWriterBytes) return;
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (shared_->finished) return shared_->lost;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const uint64_t before = shared_->writtenBytes;
    const auto until = std::min(deadline, now + std::chrono::milliseconds(kStalledMs));
    shared_->done.wait_until(lock, until, [&] { return shared_->finished || shared_->writtenBytes != before; });
    if (!shared_->finished && shared_->writtenBytes == before) break;  // the file took nothing meanwhile
  }
  // Given up: what the writer still holds is lost, and it lets go of it.
  const uint64_t lost = shared_->lost + shared_->pendingBytes + shared_->inFlight;
  if (!shared_->abandoned) {
    shared_->abandoned = true;
    shared_->dropPending();
    shared_->lost += shared_->inFlight;
    shared_->wake.notify_one();
  }
  return lost;
}

uint32_t TraceLog::refusal() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->refusal;
}

}  // namespace padload
