#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/process/station_signals.h"

namespace padload {

// padstation's standard output or error, written without ever waiting for
// its reader: a terminal held with Ctrl-S or a pipe into a pager nobody reads
// must not hold the poll loop that answers the updates. What cannot go out
// now waits in memory for the next chance; a text that may be dropped
// (a redraw, an event line other than a result) is dropped instead while
// anything is waiting, and counted.
class ConsoleOutput {
public:
  // Writes to `fd` (1: standard output, 2: standard error). POSIX: through
  // a descriptor of its own that never blocks where the kernel can give
  // one: a pipe, FIFO or terminal is opened anew without blocking (the
  // shell's descriptor keeps its flags), a socket is sent to without
  // waiting, a regular file is written as it is. Win32: a writer thread
  // writes what a bounded buffer holds (a console held by a selection with
  // the mouse holds only that thread).
  explicit ConsoleOutput(int fd);
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Writes `text`, or keeps it for later; a droppable text is dropped
  // (counted) while earlier output is still waiting.
  void write(const std::string& text, bool droppable);
  // Writes what waits, as far as the reader takes it now.
  void flush();
  // Writes what waits, waiting for the reader (the end of the run) at most
  // `limitMs`, and not after `stop` is ready (a signal has come):
  // then what is left is dropped. The bytes dropped so (0: all went
  // out).
  size_t finish(WaitToken stop, unsigned limitMs);
  // Something waits for the reader: wait for waitToken(), then flush.
  bool waiting() const;
  WaitToken waitToken() const;
  size_t dropped() const { return dropped_; }

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t dropped_ = 0;
};

}  // namespace padload
