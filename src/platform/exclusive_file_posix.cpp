#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exclusive_file.h"
#include "platform/last_error.h"

namespace padload {

namespace {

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

}  // namespace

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
      if (::flock(old, LOCK_EX | LOCK_NB) != 0) {
        if (!told && onWait) onWait(path);
        told = true;
        while (::flock(old, LOCK_EX) != 0 && errno == EINTR) {
        }
      }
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
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && pathNames(path, fd)) return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(fd, path));
    // Another run took the fresh file from under us: start over.
    ::close(fd);
  }
  return fail(EBUSY);
}

ExclusiveFile::~ExclusiveFile() {
  if (handle_ != kNoNativeHandle) ::close(handle_);
}

bool ExclusiveFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(handle_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      setLastError(static_cast<uint32_t>(n < 0 ? errno : ENOSPC));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void ExclusiveFile::remove() {
  if (pathNames(path_, handle_)) ::unlink(path_.c_str());
}

}  // namespace padload
