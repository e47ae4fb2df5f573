#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/exclusive_file.h"
#include "platform/files/file_lock_posix.h"
#include "platform/last_error.h"
#include "platform/files/write_all_posix.h"

namespace padload {

namespace {

FileLockCall gLockCall = nullptr;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open on `fd`.
bool pathNames(const std::string& path, int fd) {
  struct stat atPath {}, open {};
  return ::lstat(path.c_str(), &atPath) == 0 && ::fstat(fd, &open) == 0 && sameFile(atPath, open);
}

std::unique_ptr<ExclusiveFile> fail(int error) {
  setLastError(static_cast<uint32_t>(error));
  return nullptr;
}

// Whether a lock was refused because another holder has it. Any other
// refusal (ENOLCK, EOPNOTSUPP, EINVAL: a file system that does not lock
// files) says nothing about other runs.
bool heldElsewhere(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// Waits while another run holds the file open on `fd`. Returns 0 once it
// is ours to remove, or the refusal when the file system does not lock.
int waitForHolder(int fd, const std::string& path, void (*onWait)(const std::string&), bool& told) {
  if (lockFile(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (!heldElsewhere(errno)) return errno;
  if (!told && onWait) onWait(path);
  told = true;
  while (lockFile(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int lockFile(int fd, int operation) { return gLockCall ? gLockCall(fd, operation) : ::flock(fd, operation); }

void setFileLockCall(FileLockCall call) { gLockCall = call; }

std::unique_ptr<ExclusiveFile> ExclusiveFile::create(const std::string& path, void (*onWait)(const std::string&)) {
  bool told = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // What is there goes, but a regular file only once no other run holds
    // it; a link, a device or anything else is removed without being opened.
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) {
      if (errno != ENOENT) return fail(errno);
    } else if (S_ISDIR(there.st_mode)) {
      return fail(EISDIR);
    } else if (!S_ISREG(there.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
    } else {
      const int old = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (old < 0) {
        if (errno == ENOENT || errno == ELOOP) continue;  // it changed meanwhile: look again
        return fail(errno);
      }
      // Without locks nothing tells a stale file from one in use: it goes,
      // and the exclusive creation below is all that keeps runs apart.
      waitForHolder(old, path, onWait, told);
      if (pathNames(path, old) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        ::close(old);
        return fail(error);
      }
      ::close(old);
    }

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another run was quicker: wait for it
      return fail(errno);
    }
    const int lockError = lockFile(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (!heldElsewhere(lockError) && pathNames(path, fd)) {
      std::unique_ptr<ExclusiveFile> file(new ExclusiveFile(fd, path));
      file->lockRefusal_ = static_cast<uint32_t>(lockError);
      return file;
    }
    // Another run took the fresh file from under us: start over.
    ::close(fd);
  }
  return fail(EBUSY);
}

ExclusiveFile::~ExclusiveFile() {
  if (handle_ != kNoNativeHandle) ::close(handle_);
}

bool ExclusiveFile::write(std::span<const uint8_t> bytes) {
  if (writeAll(handle_, bytes.data(), bytes.size()) == bytes.size()) return true;
  setLastError(static_cast<uint32_t>(errno != 0 ? errno : ENOSPC));
  return false;
}

void ExclusiveFile::remove() {
  if (pathNames(path_, handle_)) ::unlink(path_.c_str());
}

}  // namespace padload
