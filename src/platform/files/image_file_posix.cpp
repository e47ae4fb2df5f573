#include "platform/files/image_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace padload {

ImageFile::ImageFile(const std::string& path) {
  // Opened without blocking, so that a FIFO or a device named as the image
  // comes back at once to be refused as not a regular file instead of
  // holding the run in open(); a regular file is then read normally.
  handle_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (handle_ < 0) {
    setLastError(static_cast<uint32_t>(errno));
    return;
  }
  struct stat st {};
  if (::fstat(handle_, &st) == 0 && S_ISREG(st.st_mode)) ::fcntl(handle_, F_SETFL, ::fcntl(handle_, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ImageFile::~ImageFile() {
  if (handle_ != kNoNativeHandle) ::close(handle_);
}

bool ImageFile::size(uint64_t& bytes) const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) {
    setLastError(static_cast<uint32_t>(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return false;
  bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

long long ImageFile::read(uint8_t* into, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(handle_, into + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastError(static_cast<uint32_t>(errno));
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

}  // namespace padload
