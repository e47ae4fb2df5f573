#include "platform/status_output.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/status_event_line.h"
#include "platform/held_port.h"

namespace padload {

namespace {

constexpr size_t kMaxOutputs = 4;

// What the control handler needs of each file: plain static storage,
// changed only inside an InterruptsBlocked scope, which the handler waits
// for.
struct Slot {
  HANDLE file = nullptr;
  const char* rest = nullptr;  // the unsent end of a line begun, if any
  DWORD restLength = 0;
};
Slot gSlots[kMaxOutputs];

class FileOutput final : public StatusOutput {
public:
  explicit FileOutput(HANDLE file) : file_(file) {
    // A pipe is told not to wait for its reader; a file on disk never does.
    if (GetFileType(file) == FILE_TYPE_PIPE) {
      DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
      SetNamedPipeHandleState(file, &mode, nullptr, nullptr);
    }
    const InterruptsBlocked blocked;
    for (Slot& slot : gSlots)
      if (slot.file == nullptr) {
        slot = Slot{file, nullptr, 0};
        slot_ = &slot;
        break;
      }
  }
  ~FileOutput() override {
    {
      const InterruptsBlocked blocked;
      if (slot_) *slot_ = Slot{};
    }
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
      if (slot_) *slot_ = Slot{};
      return w;
    }
    w.count = written;
    if (slot_) {
      const bool begun = written > 0 || slot_->rest != nullptr;
      const bool finished = written == rest.size();
      slot_->rest = begun && !finished ? rest.data() + written : nullptr;
      slot_->restLength = begun && !finished ? static_cast<DWORD>(rest.size() - written) : 0;
    }
    return w;
  }
  // A pipe without waiting has nothing to wait on: a short sleep, then the
  // caller tries again.
  void awaitRoom(uint32_t ms) override { Sleep(std::min<uint32_t>(ms, 20)); }

  HANDLE file_;
  Slot* slot_ = nullptr;
};

}  // namespace

// A Windows program inherits no numbered descriptors to write to.
StatusOpenResult openStatusDescriptor(std::string_view) {
  StatusOpenResult result;
  result.failure = StatusFailure::Unsupported;
  return result;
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
  return StatusOpenResult{std::make_unique<FileOutput>(file)};
}

void prepareInterruptedStatusEvent(std::string_view before, std::string_view after) {
  const InterruptsBlocked blocked;
  storeInterruptedEvent(before, after);
}

void writeInterruptedStatusEvent(int exitStatus) {
  char line[kInterruptedEventMax];
  const size_t length = composeInterruptedEvent(line, exitStatus);
  if (length == 0) return;
  for (const Slot& slot : gSlots) {
    if (slot.file == nullptr) continue;
    DWORD written = 0;
    // One try each: a pipe without waiting takes what fits.
    if (slot.rest != nullptr && !WriteFile(slot.file, slot.rest, slot.restLength, &written, nullptr)) continue;
    WriteFile(slot.file, line, static_cast<DWORD>(length), &written, nullptr);
  }
}

}  // namespace padload
