#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/observer_file.h"

namespace padload {

// The text of a trace on its way to its file. Records are appended to
// memory on the line's path and written out by a thread of the log's own,
// so a slow or stalled file never holds the line. Past `kPendingLimit`
// bytes (or `pendingLimit`) waiting for the file, further records are dropped and counted;
// the file then says how many.
class TraceLog {
public:
  static constexpr size_t kPendingLimit = 64u << 20;

  explicit TraceLog(std::unique_ptr<ObserverFile> file, size_t pendingLimit = kPendingLimit);
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  void append(std::string_view text);
  // Lets the writer finish for at most `waitMs`. Returns the bytes that did
  // not reach the file (dropped, refused, or still waiting when the time
  // was up); the writer is left to finish on its own.
  uint64_t finish(uint32_t waitMs);

  // What the log and its writing thread share.
  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace padload
