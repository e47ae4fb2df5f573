#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files/observer_file.h"

namespace padload {

// The text of a trace on its way to its file. Records are appended to
// memory on the line's path and written out by a thread of the log's own,
// so a slow or stalled file never holds the line. Past `kPendingLimit`
// bytes (or `pendingLimit`) waiting for the file, further records are dropped and counted;
// the file then says how many.
class TraceLog {
public:
  static constexpr size_t kPendingLimit = 64u << 20;
  // The most the writer hands the file at once, and so the most a writer
  // left behind by finish() keeps.
  static constexpr size_t kChunkBytes = 64u << 10;
  // finish() gives up on a file that took nothing for this long.
  static constexpr uint32_t kStalledMs = 500;

  explicit TraceLog(std::unique_ptr<ObserverFile> file, size_t pendingLimit = kPendingLimit);
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  void append(std::string_view text);
  // Lets the writer finish for at most `waitMs`, and no longer than
  // kStalledMs after the file last took something. Returns the bytes that
  // did not reach the file (dropped, refused, or still waiting when the
  // time was up). A writer still waiting then drops what it holds but the
  // piece it is writing, and ends when the file takes that.
  uint64_t finish(uint32_t waitMs);
  // The system's error code of the file's refusal (a full disk), 0 if none.
  uint32_t refusal() const;

  // What the log and its writing thread share.
  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace padload
