#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace padload {

// A file an observer of the run writes to (a trace), created anew. Opening
// never waits: a FIFO without a reader is refused at once (ENXIO) rather
// than holding the run. Writes may block; an observer writes from its own
// thread, never from the line's path.
class ObserverFile {
public:
  virtual ~ObserverFile() = default;
  // Writes all bytes; false when the file refused them (lastError() tells).
  virtual bool write(const char* data, size_t size) = 0;
};

// nullptr with lastError() set when the file cannot be created.
std::unique_ptr<ObserverFile> createObserverFile(const std::string& path);

// Runs `work` on a detached thread of its own that never takes a signal:
// Ctrl-C and the like must reach the thread that holds the port, whose
// InterruptsBlocked scopes keep the handler from a port half set up or
// half given back. (A thread that took them would run the handler in the
// middle of such a scope.)
void startObserverThread(std::function<void()> work);

}  // namespace padload
