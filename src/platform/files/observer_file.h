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
  // Makes the interrupt handler end this file, until it is closed, with the
  // record of the interruption (trace_format.h): one write that never waits,
  // after a line feed when a write of ours may have stopped inside a line.
  // One file at a time; where the system cannot, nothing.
  virtual void markInterruptions() {}
};

// The time the interruption's record counts from (monotonicUs()).
void setInterruptionTimeOrigin(uint64_t originUs);

// What an observer's file must never be, found before anything opens it
// for writing: the image being sent, the port's device, a terminal. Files
// are compared by device and inode, so links and other spellings of one
// file are that file; a file not there yet is none of them.
enum class ObserverFileIs { Other, Image, PortDevice, Terminal };
ObserverFileIs observerFileIs(const std::string& path, const std::string& image, const std::string& portDevice);

// Takes the variable that names an observer's file out of the environment,
// so that what reads it later finds none (a file refused as above).
void forgetObserverVariable(const char* name);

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
