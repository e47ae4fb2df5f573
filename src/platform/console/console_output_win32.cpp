#include "platform/console/console_output.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace padload {

namespace {

// What may wait for the writer thread before a droppable text is dropped;
// a text that may not be dropped always waits.
constexpr size_t kDroppableRoom = 64 * 1024;

}  // namespace

// A writer thread of its own writes what waits: a console held by a
// selection with the mouse (QuickEdit), a pipe nobody reads or a slow file
// hold that thread only, never the station's loop.
struct ConsoleOutput::Impl {
  HANDLE handle = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::string pending;  // not yet taken by the writer
  bool writing = false;  // the writer holds a piece
  bool gone = false;     // the reader has left: nothing more goes out
  bool stopping = false;
  HANDLE drained = nullptr;  // manual-reset: nothing waits
  std::thread writer;
  DWORD foundMode = 0;       // the console's output mode as it was found
  bool modeChanged = false;  // ... and changed for the escape sequences

  void run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) return;
      std::string piece;
      piece.swap(pending);
      writing = true;
      hold.unlock();
      size_t done = 0;
      bool failed = false;
      while (done < piece.size()) {
        DWORD n = 0;
        if (!WriteFile(handle, piece.data() + done, static_cast<DWORD>(piece.size() - done), &n, nullptr) ||
            n == 0) {
          failed = true;
          break;
        }
        done += n;
      }
      hold.lock();
      writing = false;
      if (failed) {
        gone = true;
        pending.clear();
      }
      if (pending.empty()) SetEvent(drained);
      if (stopping && (gone || pending.empty())) return;
    }
  }
};

ConsoleOutput::ConsoleOutput(int fd) : impl_(std::make_unique<Impl>()) {
  Impl& o = *impl_;
  o.handle = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  // A console rewrites the display's lines through its escape sequences.
  if (GetConsoleMode(o.handle, &o.foundMode))
    o.modeChanged =
        SetConsoleMode(o.handle, o.foundMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  o.drained = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  if (o.handle == nullptr || o.handle == INVALID_HANDLE_VALUE) {
    o.gone = true;
    return;
  }
  o.writer = std::thread([&o] { o.run(); });
}

ConsoleOutput::~ConsoleOutput() {
  Impl& o = *impl_;
  bool writing = false;
  {
    const std::lock_guard<std::mutex> hold(o.lock);
    o.stopping = true;
    o.pending.clear();
    writing = o.writing;
  }
  o.changed.notify_all();
  // The console gets its mode back as it was found, unless the writer is
  // still in the middle of a piece (its escape sequences would show).
  if (o.modeChanged && !writing) SetConsoleMode(o.handle, o.foundMode);
  if (!o.writer.joinable()) return;
  // A writer that holds no piece ends at once (it may not even have
  // started yet). One held by its reader is left to the process's end with
  // what it uses: it touches its lock again when its write returns.
  if (!writing) {
    o.writer.join();
    return;
  }
  o.writer.detach();
  static_cast<void>(impl_.release());
}

bool ConsoleOutput::waiting() const { return false; }
WaitToken ConsoleOutput::waitToken() const { return kNoWaitToken; }
void ConsoleOutput::flush() {}

void ConsoleOutput::write(const std::string& text, bool droppable) {
  Impl& o = *impl_;
  {
    const std::lock_guard<std::mutex> hold(o.lock);
    if (o.gone) return;
    if (droppable && (o.pending.size() + text.size() > kDroppableRoom || (o.writing && !o.pending.empty()))) {
      ++dropped_;
      return;
    }
    o.pending += text;
    ResetEvent(o.drained);
  }
  o.changed.notify_one();
}

size_t ConsoleOutput::finish(WaitToken stop, unsigned limitMs) {
  Impl& o = *impl_;
  HANDLE handles[2] = {o.drained, reinterpret_cast<HANDLE>(stop)};
  const DWORD count = stop == kNoWaitToken ? 1 : 2;
  const uint64_t end = monotonicMs() + limitMs;
  for (;;) {
    {
      const std::lock_guard<std::mutex> hold(o.lock);
      if (o.gone || (o.pending.empty() && !o.writing)) return 0;
    }
    const uint64_t now = monotonicMs();
    if (now >= end) break;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(end - now));
    if (r != WAIT_OBJECT_0) break;
  }
  const std::lock_guard<std::mutex> hold(o.lock);
  const size_t left = o.pending.size();
  o.pending.clear();
  return left;
}

}  // namespace padload
