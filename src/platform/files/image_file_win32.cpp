/*
 * Win32 backend of ImageFile: the constructor opens the image shared for reading only, size()
 * gives a byte count only for a disk file that is no directory, and read() loops over ReadFile
 * until the count is met or the file ends.
 */
#include <windows.h>

#include <type_traits>

#include "platform/files/image_file.h"
#include "platform/last_error.h"

namespace padload {

static_assert(std::is_same_v<NativeHandle, HANDLE>);

ImageFile::ImageFile(const std::string& path) {
  // Others may read the image meanwhile, not change it. A directory opens
  // too (backup semantics), so that size() can call it no regular file.
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setLastError(GetLastError());
    return;
  }
  handle_ = h;
}

ImageFile::~ImageFile() {
  if (isOpen()) CloseHandle(handle_);
}

bool ImageFile::size(uint64_t& bytes) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_, &info)) {
    setLastError(GetLastError());
    return false;
  }
  if (GetFileType(handle_) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  bytes = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

long long ImageFile::read(uint8_t* into, size_t count) {
  size_t done = 0;
  while (done < count) {
    // ReadFile takes a DWORD count, so a larger request goes in pieces of at most 0x40000000
    // bytes: 3 GiB takes three calls.
    const DWORD chunk = count - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count - done);
    DWORD n = 0;
    if (!ReadFile(handle_, into + done, chunk, &n, nullptr)) {
      // A closed pipe counts as the end of the file: the bytes read so far are returned, not -1.
      if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) break;
      setLastError(GetLastError());
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return static_cast<long long>(done);
}

}  // namespace padload
