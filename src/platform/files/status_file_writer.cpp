// A status destination that is a regular file: a thread of its own writes
// it, because a file never says "full" but may block its writer for as
// long as it likes (a network file system that stopped answering).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/last_error.h"
#include "platform/files/status_event_line.h"
#include "platform/files/status_output.h"

namespace padload {

namespace {

// What the line's thread hands the writer at most while it writes: beyond
// this, lines wait in the output's queue, which drops progress first.
constexpr size_t kHandOverBytes = 4096;

size_t linesIn(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct WriterShared {
  std::mutex mutex;
  std::condition_variable wake;   // the writer: something to write, or the end
  std::condition_variable idle;   // the line's thread: the hand-over emptied
  std::string handed;             // taken from the output, not yet written
  bool writing = false;           // a batch is on its way to the file
  size_t linesWriting = 0;        // its lines
  bool closing = false;
  bool refused = false;
  uint32_t refusalCode = 0;
  uint64_t linesLost = 0;         // taken and never written
  std::atomic<bool> busy{false};  // the interrupt handler's view of `writing`
  std::unique_ptr<ObserverFile> file;
};

// Writes what is handed over until the output closes and nothing is left.
// After a refusal nothing more is written; every line counts as lost.
void writeOut(const std::shared_ptr<WriterShared>& shared) {
  std::string batch;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return !shared->handed.empty() || shared->closing; });
    if (shared->handed.empty()) break;
    batch.swap(shared->handed);
    if (shared->refused) {
      shared->linesLost += linesIn(batch);
    } else {
      shared->writing = true;
      shared->linesWriting = linesIn(batch);
      shared->busy.store(true);
      lock.unlock();
      const bool written = shared->file->write(batch.data(), batch.size());
      const uint32_t code = written ? 0 : lastError();
      lock.lock();
      shared->busy.store(false);
      shared->writing = false;
      shared->linesWriting = 0;
      if (!written) {
        shared->refused = true;
        shared->refusalCode = code;
        shared->linesLost += linesIn(batch);
      }
    }
    batch.clear();
    shared->idle.notify_all();
  }
  shared->file.reset();
}

class FileWriterOutput final : public StatusOutput {
public:
  FileWriterOutput(std::shared_ptr<WriterShared> shared, NativeHandle handle, size_t queueBytes)
      : StatusOutput(queueBytes), shared_(std::move(shared)), slot_(takeEventSlot(handle, false, &shared_->busy)) {}
  ~FileWriterOutput() override {
    releaseEventSlot(slot_);
    const std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->wake.notify_one();
  }

private:
  // Never waits for the file: a line goes to the writer whole, or waits in
  // the queue while the writer is behind.
  Written writeNow(std::string_view rest) override {
    Written w;
    const std::lock_guard lock(shared_->mutex);
    if (refusedLocked(w)) return w;
    if (!shared_->handed.empty() && shared_->handed.size() + rest.size() > kHandOverBytes) return w;
    shared_->handed.append(rest);
    w.count = rest.size();
    shared_->wake.notify_one();
    return w;
  }
  void awaitRoom(uint32_t ms) override {
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return (shared_->handed.empty() && !shared_->writing) || shared_->refused; });
  }
  bool handedOn() const override {
    const std::lock_guard lock(shared_->mutex);
    return !shared_->refused && (shared_->writing || !shared_->handed.empty());
  }
  uint64_t lostAfterHandOver() const override {
    const std::lock_guard lock(shared_->mutex);
    // What the writer has not finished, at the moment this is asked, is
    // lost as well: the run is over when it asks.
    return shared_->linesLost + shared_->linesWriting + linesIn(shared_->handed);
  }
  bool refusedLater(Written& refusal) override {
    const std::lock_guard lock(shared_->mutex);
    return refusedLocked(refusal);
  }
  bool refusedLocked(Written& refusal) {
    if (!shared_->refused) return false;
    refusal.failed = true;
    refusal.code = shared_->refusalCode;
    releaseEventSlot(slot_);
    return true;
  }

  std::shared_ptr<WriterShared> shared_;
  EventSlot* slot_;
};

}  // namespace

std::unique_ptr<StatusOutput> startStatusFileWriter(std::unique_ptr<ObserverFile> file, NativeHandle handle,
                                                    size_t queueBytes) {
  auto shared = std::make_shared<WriterShared>();
  shared->file = std::move(file);
  if (!startObserverThread([shared] { writeOut(shared); })) return nullptr;
  return std::make_unique<FileWriterOutput>(std::move(shared), handle, queueBytes);
}

}  // namespace padload
