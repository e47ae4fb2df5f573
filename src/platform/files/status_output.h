#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "native_handle.h"
#include "platform/files/observer_file.h"

namespace padload {

// How much a reader loses when an event line has to be dropped: progress
// goes first, the box's result and the run's end last.
enum class EventWeight {
  Progress,  // progress, waiting: the next one says as much
  Step,      // start, port, box, procedure
  Outcome,   // result, end
};

// The event lines a destination could not take yet, bounded in bytes. When
// a line does not fit, lighter lines already queued make room (the oldest
// of the lightest weight first; a progress line also pushes out an older
// progress line), else the new line is dropped. The next line that goes
// out after dropped ones carries their number as `"dropped":N`.
class StatusQueue {
public:
  explicit StatusQueue(size_t capacityBytes) : capacity_(capacityBytes) {}

  void push(std::string_view line, EventWeight weight);
  // The next line to go out into `line`; false when none waits.
  bool pop(std::string& line);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Lines dropped so far.
  uint64_t dropped() const { return dropped_; }

private:
  struct Entry {
    std::string line;
    EventWeight weight;
    uint64_t droppedBefore;
  };
  bool makeRoom(size_t size, EventWeight weight);

  size_t capacity_;
  size_t bytes_ = 0;
  std::deque<Entry> entries_;
  uint64_t droppedAfterLast_ = 0;  // dropped after the last queued line
  uint64_t dropped_ = 0;
};

// Bytes of event lines a destination keeps waiting for its reader, beyond
// what the system's own buffer (a pipe's 64 KiB) holds.
inline constexpr size_t kStatusQueueBytes = 32 * 1024;

// A destination for status event lines: a descriptor the caller opened for
// us, or a file the lines are appended to. Nothing here ever waits for the
// reader: a line goes out with one unbuffered system write as it is handed
// over, or, while the destination takes nothing (a full pipe), waits in a
// StatusQueue and goes out when a later line is handed over or flush() is
// called.
class StatusOutput {
public:
  explicit StatusOutput(size_t queueBytes = kStatusQueueBytes) : queue_(queueBytes) {}
  virtual ~StatusOutput() = default;

  void send(std::string_view line, EventWeight weight);
  // Writes what waits, as much as the destination takes now.
  void flush();
  bool pending() const { return sent_ < outgoing_.size() || !queue_.empty() || handedOn(); }
  // At the run's end: gives what waits up to `limitMs` to go out.
  void finish(uint32_t limitMs);
  // The destination refused a line: nothing more is written to it. A
  // reader that went away (a closed pipe) is its reader's choice; any
  // other refusal (a full disk) carries the system's error number.
  bool failed() const { return failed_; }
  bool readerGone() const { return readerGone_; }
  uint32_t failureCode() const { return failureCode_; }
  // Lines dropped or still waiting: the reader never gets them.
  uint64_t lost() const {
    return queue_.dropped() + queue_.size() + (sent_ < outgoing_.size() ? 1 : 0) + lostAfterHandOver();
  }

protected:
  // What a write to the destination did.
  struct Written {
    size_t count = 0;         // bytes taken (0: the destination is full)
    bool failed = false;
    bool readerGone = false;  // with failed: nobody reads any more
    uint32_t code = 0;        // with failed: the system's error number
  };
  // Writes from `rest`, the unsent end of one line, what the destination
  // takes at once, never waiting. The interrupt handler finishes the line
  // from the same place: `rest` stays valid until it is taken whole.
  virtual Written writeNow(std::string_view rest) = 0;
  // Sleeps until the destination may take more, or `ms` passed.
  virtual void awaitRoom(uint32_t ms) = 0;
  // A destination written by a thread of its own: lines taken by writeNow()
  // that its writer has not finished yet; lines it took and never wrote
  // (refused or still waiting); a refusal its writer met after writeNow()
  // had reported the line as taken (true, with `refusal` filled in).
  virtual bool handedOn() const { return false; }
  virtual uint64_t lostAfterHandOver() const { return 0; }
  virtual bool refusedLater(Written& refusal) {
    (void)refusal;
    return false;
  }

private:
  StatusQueue queue_;
  std::string outgoing_;  // the line going out
  size_t sent_ = 0;       // of outgoing_
  bool failed_ = false;
  bool readerGone_ = false;
  uint32_t failureCode_ = 0;
};

// Why a destination could not be used.
enum class StatusFailure {
  None,
  NotANumber,   // the descriptor variable holds no descriptor number
  Unsupported,  // this system has no inherited descriptors to write to
  SystemError,  // `code` carries the system's error number
  NoReader,     // a FIFO nobody has open for reading
  EventsLost,   // the reader did not keep up: `code` events were lost
};

struct StatusOpenResult {
  std::unique_ptr<StatusOutput> output;
  StatusFailure failure = StatusFailure::None;
  uint32_t code = 0;
};

// A destination for a regular file (or a test's stand-in), written by a
// thread of its own: a file may hold its writer for as long as it likes (a
// network file system that hangs) and must never hold the line or the
// interrupt handler. Lines wait in the output's queue while the writer is
// busy, progress-like ones dropped first; the handler writes its end event
// only while the writer is not in the middle of a write, else it leaves
// the file alone. `handle` is the file's, for the handler. Fails (nullptr)
// when no writer thread can be started.
std::unique_ptr<StatusOutput> startStatusFileWriter(std::unique_ptr<ObserverFile> file, NativeHandle handle,
                                                    size_t queueBytes = kStatusQueueBytes);

// The descriptor numbered by `number` (decimal), which must be open for
// writing.
StatusOpenResult openStatusDescriptor(std::string_view number);
// Win32: the pipe or file whose inherited handle `value` gives in decimal
// (PADLOAD_STATUS_HANDLE, as padstation hands it to its children). POSIX:
// no output and no failure (the variable means nothing there).
StatusOpenResult openStatusHandle(std::string_view value);
// The file at `path`, created if missing, appended to. A FIFO or device is
// opened without waiting for a reader.
StatusOpenResult openStatusFile(const std::string& path);

// The event a signal that ends the run leaves behind: `before`, the exit
// status in decimal, `after`, written by the interrupt handler to every
// destination opened (with system calls only, from data prepared here).
void prepareInterruptedStatusEvent(std::string_view before, std::string_view after);
// For the interrupt handler: one write to each destination, never
// waiting; a line it had begun is finished first.
void writeInterruptedStatusEvent(int exitStatus);

}  // namespace padload
