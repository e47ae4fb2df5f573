#include "platform/files/status_output.h"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/files/status_event_line.h"
#include "platform/port/held_port.h"

namespace padload {

namespace {

class FileOutput final : public StatusOutput {
public:
  explicit FileOutput(HANDLE file) : file_(file) {
    // A pipe is told not to wait for its reader.
    if (GetFileType(file) == FILE_TYPE_PIPE) {
      DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
      SetNamedPipeHandleState(file, &mode, nullptr, nullptr);
    }
    slot_ = takeEventSlot(file, false);
  }
  ~FileOutput() override {
    releaseEventSlot(slot_);
    CloseHandle(file_);
  }

private:
  Written writeNow(std::string_view rest) override {
    Written w;
    const InterruptsBlocked blocked;
    DWORD written = 0;
    if (!WriteFile(file_, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) {
      const DWORD error = GetLastError();
      w.failed = true;
      w.readerGone = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
      w.code = error;
      releaseEventSlot(slot_);
      return w;
    }
    w.count = written;
    noteEventWrite(slot_, rest, w.count);
    return w;
  }
  // A pipe without waiting has nothing to wait on: a short sleep, then the
  // caller tries again.
  void awaitRoom(uint32_t ms) override { Sleep(std::min<uint32_t>(ms, 20)); }

  HANDLE file_;
  EventSlot* slot_ = nullptr;
};

}  // namespace

// A Windows program inherits no numbered descriptors to write to.
StatusOpenResult openStatusDescriptor(std::string_view) {
  StatusOpenResult result;
  result.failure = StatusFailure::Unsupported;
  return result;
}

StatusOpenResult openStatusHandle(std::string_view value) {
  unsigned long long number = 0;
  const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), number);
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
  if (value.empty() || problem != std::errc() || end != value.data() + value.size() || number == 0 ||
      GetFileType(handle) == FILE_TYPE_UNKNOWN) {
    StatusOpenResult result;
    result.failure = StatusFailure::SystemError;
    result.code = ERROR_INVALID_HANDLE;
    return result;
  }
  return StatusOpenResult{std::make_unique<FileOutput>(handle)};
}

StatusOpenResult openStatusFile(const std::string& path) {
  // Appending only: every write lands at the file's end, also beside
  // other writers of the same file.
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    StatusOpenResult result;
    result.failure = StatusFailure::SystemError;
    result.code = GetLastError();
    return result;
  }
  // A file on disk (or a network share) is written by a thread of its own:
  // a write that hangs must hold neither the line nor the lock the control
  // handler takes.
  if (GetFileType(file) == FILE_TYPE_DISK) {
    if (auto output = startStatusFileWriter(adoptObserverFile(file, true), file)) return StatusOpenResult{std::move(output)};
    StatusOpenResult result;
    result.failure = StatusFailure::SystemError;
    result.code = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }
  return StatusOpenResult{std::make_unique<FileOutput>(file)};
}

void writeEventOnce(const EventSlot& slot, const char* line, size_t length) {
  DWORD written = 0;
  // One try each: a pipe without waiting takes what fits.
  if (slot.rest != nullptr && !WriteFile(slot.handle, slot.rest, static_cast<DWORD>(slot.restLength), &written, nullptr))
    return;
  WriteFile(slot.handle, line, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace padload
