#include "platform/status_output.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/status_event_line.h"
#include "platform/held_port_win32.h"

namespace padload {

namespace {

constexpr size_t kMaxOutputs = 4;

// The open files, for the control handler: plain static storage, changed
// only inside an InterruptsBlocked scope, which the handler waits for.
HANDLE gFiles[kMaxOutputs] = {nullptr, nullptr, nullptr, nullptr};

bool writeAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

class FileOutput final : public StatusOutput {
public:
  explicit FileOutput(HANDLE file) : file_(file) {
    const InterruptsBlocked blocked;
    for (HANDLE& slot : gFiles)
      if (slot == nullptr) {
        slot = file;
        break;
      }
  }
  ~FileOutput() override {
    forget();
    CloseHandle(file_);
  }
  bool write(std::string_view line) override {
    if (writeAll(file_, line.data(), line.size())) return true;
    forget();
    return false;
  }

private:
  void forget() {
    const InterruptsBlocked blocked;
    std::replace(std::begin(gFiles), std::end(gFiles), file_, static_cast<HANDLE>(nullptr));
  }
  HANDLE file_;
};

}  // namespace

// A Windows program inherits no numbered descriptors to write to.
StatusOpenResult openStatusDescriptor(std::string_view) {
  StatusOpenResult result;
  result.failure = StatusOpenFailure::Unsupported;
  return result;
}

StatusOpenResult openStatusFile(const std::string& path) {
  // Appending only: every write lands at the file's end, also beside
  // other writers of the same file.
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    StatusOpenResult result;
    result.failure = StatusOpenFailure::SystemError;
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
  for (const HANDLE file : gFiles)
    if (file != nullptr) writeAll(file, line, length);
}

}  // namespace padload
