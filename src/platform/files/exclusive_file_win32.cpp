// The tool's own file in the working directory, held with a byte-range lock
// on its first byte, as the POSIX backend holds it with flock: a second run
// opens the file it finds, waits in LockFileEx until the holder lets go,
// then deletes that file (through its handle, so never a newer one at the
// same path) and creates its own. The holder shares reading and deleting
// but not writing: others may look at the file, nobody writes through it.

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <type_traits>

#include "platform/files/exclusive_file.h"
#include "platform/files/exclusive_file_win32.h"
#include "platform/last_error.h"

namespace padload {

static_assert(std::is_same_v<NativeHandle, HANDLE>);

namespace {

// The pause before looking again at a file on its way out.
constexpr DWORD kLeavingPauseMs = 10;

std::unique_ptr<ExclusiveFile> fail(DWORD error) {
  setLastError(error);
  return nullptr;
}

// Deletes the file open on `h` (a handle with delete access) so that its
// name goes at once, as an unlink does, even while other handles (a run
// waiting for it, a reader) keep the file itself: with the extended
// disposition where the system has it (Windows 10 1809 on; the headers
// offer it only to programs that require that version, so it is asked for
// by its numbers), otherwise by moving it to a name of its own first.
bool markForDeletion(HANDLE h) {
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDelete = 0x1, kPosixSemantics = 0x2;
  DWORD now = kDelete | kPosixSemantics;
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &now, sizeof now)) return true;

  wchar_t path[MAX_PATH + 64];
  const DWORD length = GetFinalPathNameByHandleW(h, path, MAX_PATH, FILE_NAME_NORMALIZED);
  if (length > 0 && length < MAX_PATH) {
    swprintf(path + length, 64, L".%lu.%llu.gone", GetCurrentProcessId(), static_cast<unsigned long long>(GetTickCount64()));
    const size_t nameBytes = wcslen(path) * sizeof(wchar_t);
    alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + sizeof path];
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    *rename = FILE_RENAME_INFO{};
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, path, nameBytes + sizeof(wchar_t));
    SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + nameBytes));
  }
  FILE_DISPOSITION_INFO atClose{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &atClose, sizeof atClose) != 0;
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool lockFirstByte(HANDLE h, bool wait) {
  OVERLAPPED at{};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0, &at) != 0;
}

// A refusal met on the file another run left: ERROR_SUCCESS when it went
// or is on its way out (the refusal kept in `leaving`, for the end should
// the file never go: then it was a real one), else the refusal itself.
DWORD settle(DWORD error, DWORD& leaving) {
  switch (classifyLeftFileError(error)) {
    case LeftFileState::Gone:
      return ERROR_SUCCESS;
    case LeftFileState::Leaving:
      leaving = error;
      return ERROR_SUCCESS;
    case LeftFileState::Refused:
      break;
  }
  return error;
}

// Removes what stands at `path` once no other run holds it. Returns the
// refusal that ends the run, or ERROR_SUCCESS when the path may be free
// now (a file on its way out included: the creation looks again).
DWORD clearPath(const std::string& path, void (*onWait)(const std::string&), bool& told, DWORD& leaving) {
  // What is there goes, but a file only once no other run holds it; a link
  // is removed without being followed.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return settle(GetLastError(), leaving);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ERROR_DIRECTORY;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str());
    if (removed) return ERROR_SUCCESS;
    return settle(GetLastError(), leaving);
  }
  // Read access only while waiting: a handle with delete access would keep
  // readers out, as they do not share deleting.
  const HANDLE old = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (old == INVALID_HANDLE_VALUE) {
    // A holder that does not share (an older run, another program) is not
    // ours to remove.
    return settle(GetLastError(), leaving);
  }
  if (!lockFirstByte(old, false)) {
    if (!told && onWait) onWait(path);
    told = true;
    lockFirstByte(old, true);
  }
  // The file we waited for, whatever the path names by now. Its holder may
  // have deleted it already, and a file whose deletion is pending refuses
  // the re-open: it is on its way out all the same.
  const HANDLE deletable = ReOpenFile(old, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  const bool removed = deletable != INVALID_HANDLE_VALUE && markForDeletion(deletable);
  const DWORD error = GetLastError();
  if (deletable != INVALID_HANDLE_VALUE) CloseHandle(deletable);
  CloseHandle(old);
  return removed ? ERROR_SUCCESS : settle(error, leaving);
}

}  // namespace

LeftFileState classifyLeftFileError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return LeftFileState::Gone;
    case ERROR_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
      return LeftFileState::Leaving;
    default:
      return LeftFileState::Refused;
  }
}

std::unique_ptr<ExclusiveFile> ExclusiveFile::create(const std::string& path, void (*onWait)(const std::string&)) {
  bool told = false;
  DWORD leaving = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const DWORD error = clearPath(path, onWait, told, leaving); error != ERROR_SUCCESS) return fail(error);

    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // Another run was quicker, or the old file is still on its way out.
      if (error != ERROR_FILE_EXISTS && classifyLeftFileError(error) != LeftFileState::Leaving) return fail(error);
      if (error != ERROR_FILE_EXISTS) leaving = error;
      Sleep(kLeavingPauseMs);
      continue;
    }
    if (lockFirstByte(h, false)) return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(h, path));
    CloseHandle(h);
  }
  return fail(leaving != ERROR_SUCCESS ? leaving : ERROR_BUSY);
}

ExclusiveFile::~ExclusiveFile() {
  if (handle_ != kNoNativeHandle) CloseHandle(handle_);
}

bool ExclusiveFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = bytes.size() - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size() - done);
    DWORD n = 0;
    // The lock covers the first byte: write through the same handle, at
    // the position it keeps.
    if (!WriteFile(handle_, bytes.data() + done, chunk, &n, nullptr)) {
      setLastError(GetLastError());
      return false;
    }
    if (n == 0) {
      setLastError(ERROR_DISK_FULL);
      return false;
    }
    done += n;
  }
  return true;
}

void ExclusiveFile::remove() {
  // Our handle has no delete access (readers would have to share deleting
  // with it): the file goes through a second handle, if the path still
  // names our file.
  const HANDLE atPath = CreateFileA(path_.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (atPath == INVALID_HANDLE_VALUE) return;
  if (sameFile(atPath, handle_)) markForDeletion(atPath);
  CloseHandle(atPath);
}

}  // namespace padload
