#include "console_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/write_all_posix.h"

namespace padstation {

ConsoleOutput::ConsoleOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A descriptor of our own: O_NONBLOCK set on the inherited one would
    // stay on the shell's terminal after the station ends.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      ownFd_ = true;
    }
  }
}

ConsoleOutput::~ConsoleOutput() {
  if (ownFd_) ::close(fd_);
}

void ConsoleOutput::flush() {
  if (pending_.empty()) return;
  pending_.erase(0, padload::writeAll(fd_, pending_.data(), pending_.size(), socket_));
  if (pending_.empty() || errno == EAGAIN || errno == EWOULDBLOCK) return;
  // The reader is gone (EPIPE) or the output failed: nothing more to show.
  gone_ = true;
  pending_.clear();
}

void ConsoleOutput::write(const std::string& text, bool droppable) {
  if (gone_) return;
  flush();
  if (droppable && !pending_.empty()) {
    ++dropped_;
    return;
  }
  pending_ += text;
  flush();
}

size_t ConsoleOutput::finish(int stopFd, unsigned limitMs) {
  flush();
  const uint64_t end = padload::monotonicMs() + limitMs;
  while (!pending_.empty() && !gone_) {
    const uint64_t now = padload::monotonicMs();
    if (now >= end) break;
    pollfd p[2] = {{fd_, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(end - now)) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) break;
    flush();
  }
  const size_t left = pending_.size();
  pending_.clear();
  return left;
}

}  // namespace padstation
