#pragma once
#include <cstddef>
#include <string>

namespace padstation {

// The station's standard output or error, written without ever waiting for
// its reader: a terminal held with Ctrl-S or a pipe into a pager nobody reads
// must not hold the poll loop that answers the updates. What cannot go out
// now waits in memory for the next chance; a text that may be dropped
// (a redraw, an event line other than a result) is dropped instead while
// anything is waiting, and counted.
class ConsoleOutput {
public:
  // Writes to `fd` (the station's standard output) through a descriptor of
  // its own that never blocks where the kernel can give one: a pipe, FIFO
  // or terminal is opened anew without blocking (the shell's descriptor
  // keeps its flags), a socket is sent to without waiting, a regular file
  // is written as it is (it never waits for a reader).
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
  // `limitMs`, and not after `stopFd` has something to read (a signal's
  // byte): then what is left is dropped. The bytes dropped so (0: all went
  // out).
  size_t finish(int stopFd, unsigned limitMs);
  // Something waits for the reader: poll the descriptor for POLLOUT.
  bool waiting() const { return !pending_.empty(); }
  int fd() const { return fd_; }
  size_t dropped() const { return dropped_; }

private:
  int fd_ = -1;
  bool ownFd_ = false;
  bool socket_ = false;
  bool gone_ = false;  // the reader has left: nothing more goes out
  std::string pending_;
  size_t dropped_ = 0;
};

}  // namespace padstation
