#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "native_handle.h"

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
// A file opened by others; closed with the ObserverFile when `owned`.
std::unique_ptr<ObserverFile> adoptObserverFile(NativeHandle handle, bool owned);

// What starts a thread running `work`, detached; throws std::system_error
// when the system makes none. Tests give one that fails.
using ThreadStart = void (*)(std::function<void()> work);
void startDetachedThread(std::function<void()> work);

// Runs `work` on a detached thread of its own that never takes a signal:
// Ctrl-C and the like must reach the thread that holds the port, whose
// InterruptsBlocked scopes keep the handler from a port half set up or
// half given back. (A thread that took them would run the handler in the
// middle of such a scope.) False when no thread could be started: the
// caller goes on without its observer, and its own signal mask is as it
// was on every path.
bool startObserverThread(std::function<void()> work, ThreadStart start = startDetachedThread);

}  // namespace padload
