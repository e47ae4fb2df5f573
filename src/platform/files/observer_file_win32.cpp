#include <windows.h>

#include <cstdlib>

#include "platform/port/held_port.h"
#include "platform/last_error.h"
#include "platform/files/observer_file.h"

namespace padload {

namespace {

class HandleFile final : public ObserverFile {
public:
  // With owned false the destructor leaves the handle open for whoever passed it in.
  explicit HandleFile(HANDLE handle, bool owned = true) : handle_(handle), owned_(owned) {}
  ~HandleFile() override {
    if (owned_) CloseHandle(handle_);
  }
  bool write(const char* data, size_t size) override {
    while (size > 0) {
      // One call takes at most 0x10000000 bytes, so the count always fits a DWORD; larger writes
      // loop.
      const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
      DWORD written = 0;
      // A successful call that wrote nothing counts as failure, else the loop would make no
      // progress and never end.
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

namespace {

// The volume and index of an existing file, opened for neither reading
// nor writing.
bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // Access 0 reads only metadata, FILE_FLAG_BACKUP_SEMANTICS lets directories open too, and the
  // sharing flags let this open succeed while other handles to the file are held.
  const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return ok;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

}  // namespace

// Devices are named, not opened: "COM3", "\\.\COM3", "CON".
ObserverFileIs observerFileIs(const std::string& path, const std::string& image, const std::string& portDevice) {
  const std::string name = upper(path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path);
  const std::string port = upper(portDevice.rfind("\\\\.\\", 0) == 0 ? portDevice.substr(4) : portDevice);
  if (!port.empty() && name == port) return ObserverFileIs::PortDevice;
  if (name == "CON" || name == "CONOUT$" || name == "CONIN$") return ObserverFileIs::Terminal;
  BY_HANDLE_FILE_INFORMATION file{}, other{};
  // An empty image, or a path that cannot be opened, gives Other rather than Image.
  if (!image.empty() && fileIdentity(path, file) && fileIdentity(image, other) &&
      file.dwVolumeSerialNumber == other.dwVolumeSerialNumber && file.nFileIndexHigh == other.nFileIndexHigh &&
      file.nFileIndexLow == other.nFileIndexLow)
    return ObserverFileIs::Image;
  return ObserverFileIs::Other;
}

void forgetObserverVariable(const char* name) { _putenv_s(name, ""); }

std::unique_ptr<ObserverFile> createObserverFile(const std::string& path) {
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    setLastError(GetLastError());
    return nullptr;
  }
  return std::make_unique<HandleFile>(handle);
}

void setInterruptionTimeOrigin(uint64_t) {}

std::unique_ptr<ObserverFile> adoptObserverFile(HANDLE handle, bool owned) {
  return std::make_unique<HandleFile>(handle, owned);
}

// The console's control handler runs on a thread of the system's own:
// nothing to keep from a new thread.
NewThreadsTakeNoSignals::NewThreadsTakeNoSignals() = default;
NewThreadsTakeNoSignals::~NewThreadsTakeNoSignals() = default;

}  // namespace padload
