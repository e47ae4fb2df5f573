#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/record_lock.h"

namespace padload {

// A write lock (fcntl) on the whole file: it ends with the descriptor or
// the process, and F_GETLK names the holder even where the number in the
// file is not there yet.
RecordLock::Outcome RecordLock::take(const std::string& path, int64_t& holderPid, std::string& error) {
  release();
  holderPid = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return Outcome::Failed;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    struct flock holder = lock;
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) holderPid = holder.l_pid;
    ::close(fd);
    return Outcome::Held;
  }
  const std::string pid = std::to_string(getpid()) + '\n';
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the number in the file; only a reader misses it.
  }
  handle_ = fd;
  return Outcome::Taken;
}

void RecordLock::release() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace padload
