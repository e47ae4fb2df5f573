#pragma once
#include <cstdint>
#include <string>

namespace padload {

// A side file that one process at a time holds, with that process's id
// written in it: a station holds its record's FILE.lock so that a second
// station on the same record is refused, naming the first. Taking never
// waits; the lock goes with the object or with the process, however it
// ends, so a lock file left behind by a killed station holds nothing.
class RecordLock {
public:
  enum class Outcome {
    Taken,
    Held,    // another holder: `holderPid` names it (0 when unknown)
    Failed,  // the file could not be opened: `error` says why
  };

  RecordLock() = default;
  ~RecordLock() { release(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  // Creates the file where missing and takes it.
  Outcome take(const std::string& path, int64_t& holderPid, std::string& error);
  void release();
  bool held() const { return handle_ != kNone; }

private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // the descriptor or HANDLE of the open file
};

}  // namespace padload
