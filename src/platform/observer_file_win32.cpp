/*
 * Wraps a Win32 handle as an ObserverFile that writes the buffer in pieces until all of it is
 * taken, recording GetLastError through setLastError on failure. createObserverFile creates or
 * truncates the file and lets others only read it while it is open. The signal-mask scope does
 * nothing on this platform.
 */
#include <windows.h>


#include "platform/held_port.h"
#include "platform/last_error.h"
#include "platform/observer_file.h"

namespace padload {

namespace {

class HandleFile final : public ObserverFile {
public:
  explicit HandleFile(HANDLE handle, bool owned = true) : handle_(handle), owned_(owned) {}
  ~HandleFile() override {
    if (owned_) CloseHandle(handle_);
  }
  bool write(const char* data, size_t size) override {
    while (size > 0) {
      // Each piece is at most 0x10000000 bytes, so its count fits a DWORD even when size_t is
      // wider.
      const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
      DWORD written = 0;
      // A write that reports success but takes zero bytes also ends the loop, which would
      // otherwise never finish.
      if (!WriteFile(handle_, data, chunk, &written, nullptr) || written == 0) {
        setLastError(GetLastError());
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

private:
  HANDLE handle_;
  bool owned_;
};

}  // namespace

std::unique_ptr<ObserverFile> createObserverFile(const std::string& path) {
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    setLastError(GetLastError());
    return nullptr;
  }
  return std::make_unique<HandleFile>(handle);
}

std::unique_ptr<ObserverFile> adoptObserverFile(HANDLE handle, bool owned) {
  return std::make_unique<HandleFile>(handle, owned);
}

// The console's control handler runs on a thread of the system's own:
// nothing to keep from a new thread.
NewThreadsTakeNoSignals::NewThreadsTakeNoSignals() = default;
NewThreadsTakeNoSignals::~NewThreadsTakeNoSignals() = default;

}  // namespace padload
