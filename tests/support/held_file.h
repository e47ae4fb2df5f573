#pragma once
// An observer's file in memory that can be made to stall: while held, every
// write waits inside the writer's thread, as a FIFO nobody reads or a hung
// network file system would; it can also refuse writes, as a full disk.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/last_error.h"
#include "platform/files/observer_file.h"

namespace padload::test {

struct HeldFileState {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool refuse = false;  // writes fail with refusalCode
  uint32_t refusalCode = 28;
  int writesBegun = 0;
  std::string text;

  void hold(bool on) {
    const std::lock_guard lock(mutex);
    held = on;
    changed.notify_all();
  }
  // Waits until `count` writes have begun (one of them may be stalled).
  void awaitWritesBegun(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return writesBegun >= count; });
  }
  std::string contents() {
    const std::lock_guard lock(mutex);
    return text;
  }
};

class HeldFile final : public ObserverFile {
public:
  explicit HeldFile(std::shared_ptr<HeldFileState> state) : state_(std::move(state)) {}
  bool write(const char* data, size_t size) override {
    std::unique_lock lock(state_->mutex);
    ++state_->writesBegun;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->held; });
    if (state_->refuse) {
      setLastError(state_->refusalCode);
      return false;
    }
    state_->text.append(data, size);
    return true;
  }

private:
  std::shared_ptr<HeldFileState> state_;
};

}  // namespace padload::test
