#include "platform/console/console_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/files/write_all_posix.h"

namespace padload {

struct ConsoleOutput::Impl {
  int fd = -1;
  bool ownFd = false;
  bool socket = false;
  bool gone = false;  // the reader has left: nothing more goes out
  std::string pending;
};

ConsoleOutput::ConsoleOutput(int fd) : impl_(std::make_unique<Impl>()) {
  Impl& o = *impl_;
  o.fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    o.socket = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A descriptor of our own: O_NONBLOCK set on the inherited one would
    // stay on the shell's terminal after the station ends.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      o.fd = own;
      o.ownFd = true;
    }
  }
}

ConsoleOutput::~ConsoleOutput() {
  if (impl_->ownFd) ::close(impl_->fd);
}

bool ConsoleOutput::waiting() const { return !impl_->pending.empty(); }
WaitToken ConsoleOutput::waitToken() const { return impl_->fd; }

void ConsoleOutput::flush() {
  Impl& o = *impl_;
  if (o.pending.empty()) return;
  o.pending.erase(0, writeAll(o.fd, o.pending.data(), o.pending.size(), o.socket));
  if (o.pending.empty() || errno == EAGAIN || errno == EWOULDBLOCK) return;
  // The reader is gone (EPIPE) or the output failed: nothing more to show.
  o.gone = true;
  o.pending.clear();
}

void ConsoleOutput::write(const std::string& text, bool droppable) {
  Impl& o = *impl_;
  if (o.gone) return;
  flush();
  if (droppable && !o.pending.empty()) {
    ++dropped_;
    return;
  }
  o.pending += text;
  flush();
}

size_t ConsoleOutput::finish(WaitToken stop, unsigned limitMs) {
  Impl& o = *impl_;
  flush();
  const uint64_t end = monotonicMs() + limitMs;
  while (!o.pending.empty() && !o.gone) {
    const uint64_t now = monotonicMs();
    if (now >= end) break;
    pollfd p[2] = {{o.fd, POLLOUT, 0}, {static_cast<int>(stop), POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(end - now)) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) break;
    flush();
  }
  const size_t left = o.pending.size();
  o.pending.clear();
  return left;
}

}  // namespace padload
