/*
 * Pushes the whole buffer out with send or write, retrying after EINTR and partial writes, and
 * stops at any other failure.
 */
#include "platform/files/write_all_posix.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace padload {

size_t writeAll(int fd, const void* data, size_t size, bool socket) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = socket ? ::send(fd, bytes + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is cleared to tell the caller that the file took
    // nothing.
    if (n == 0) errno = 0;
    break;
  }
  return done;
}

}  // namespace padload
