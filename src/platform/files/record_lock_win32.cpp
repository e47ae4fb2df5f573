#include <windows.h>

#include <cstdlib>

#include "platform/files/record_lock.h"
#include "platform/port/port_errors.h"

namespace padload {

namespace {

// The locked byte lies far beyond the file's end: a lock on Windows keeps
// every other handle from reading what it covers, and the holder's number
// at the start must stay readable for the one refused.
constexpr DWORD kLockedByteHigh = 0x40000000;

OVERLAPPED lockedByte() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  return at;
}

// The number the holder wrote; 0 while it has not (yet).
int64_t readHolder(HANDLE file) {
  char text[32] = {};
  DWORD got = 0;
  OVERLAPPED start{};
  if (!ReadFile(file, text, sizeof text - 1, &got, &start)) return 0;
  text[got] = '\0';
  return std::strtoll(text, nullptr, 10);
}

}  // namespace

RecordLock::Outcome RecordLock::take(const std::string& path, int64_t& holderPid, std::string& error) {
  release();
  holderPid = 0;
  // Not inheritable: the station's children must not keep its lock.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = systemErrorText(GetLastError());
    return Outcome::Failed;
  }
  OVERLAPPED at = lockedByte();
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    holderPid = readHolder(file);
    CloseHandle(file);
    return Outcome::Held;
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + '\n';
  DWORD written = 0;
  if (!SetEndOfFile(file) || !WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr)) {
    // The lock holds without the number in the file; only a reader misses it.
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return Outcome::Taken;
}

void RecordLock::release() {
  if (handle_ == kNone) return;
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at = lockedByte();
  UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  handle_ = kNone;
}

}  // namespace padload
