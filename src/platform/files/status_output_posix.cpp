#include "platform/files/status_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/files/status_event_line.h"
#include "platform/port/held_port.h"

namespace padload {

namespace {

// One write of the pieces, never waiting (the descriptor is non-blocking,
// or a socket asked not to wait). Async-signal-safe.
ssize_t writeOnce(int fd, bool socket, iovec* pieces, int count) {
  ssize_t n;
  do {
    if (socket) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::writev(fd, pieces, count);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

class DescriptorOutput final : public StatusOutput {
public:
  DescriptorOutput(int fd, bool owned, bool socket)
      : fd_(fd), owned_(owned), socket_(socket), slot_(takeEventSlot(fd, socket)) {}
  ~DescriptorOutput() override {
    releaseEventSlot(slot_);
    if (owned_) ::close(fd_);
  }

private:
  Written writeNow(std::string_view rest) override {
    Written w;
    // The write and what it leaves for the handler change together.
    const InterruptsBlocked blocked;
    iovec piece{const_cast<char*>(rest.data()), rest.size()};
    const ssize_t n = writeOnce(fd_, socket_, &piece, 1);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      w.count = 0;
    } else if (n <= 0) {
      w.failed = true;
      w.readerGone = n < 0 && (errno == EPIPE || errno == ECONNRESET);
      w.code = n < 0 ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(EIO);
      releaseEventSlot(slot_);
      return w;
    } else {
      w.count = static_cast<size_t>(n);
    }
    noteEventWrite(slot_, rest, w.count);
    return w;
  }
  void awaitRoom(uint32_t ms) override {
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min<uint32_t>(ms, INT32_MAX)));
  }

  int fd_;
  bool owned_;
  bool socket_;
  EventSlot* slot_;
};

StatusOpenResult systemFailure() {
  StatusOpenResult result;
  result.failure = StatusFailure::SystemError;
  result.code = static_cast<uint32_t>(errno);
  return result;
}

// A regular file gets a writer thread of its own (see
// startStatusFileWriter); anything else is written from the line's thread
// without ever waiting.
StatusOpenResult outputFor(int fd, bool owned, bool socket) {
  struct stat st {};
  if (!socket && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto output = startStatusFileWriter(adoptObserverFile(fd, owned), fd)) return StatusOpenResult{std::move(output)};
    errno = EAGAIN;  // no thread to be had
    return systemFailure();
  }
  return StatusOpenResult{std::make_unique<DescriptorOutput>(fd, owned, socket)};
}

}  // namespace

// A pipe, FIFO or terminal handed over may share its open file with other
// programs (or with our own standard error): it is opened anew through
// /proc for a non-blocking file of our own, and only where that fails is
// the shared one made non-blocking. A socket is asked not to wait with each
// send; a regular file is written by a thread of its own.
StatusOpenResult openStatusDescriptor(std::string_view number) {
  int fd = -1;
  const auto [end, problem] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (number.empty() || problem != std::errc() || end != number.data() + number.size() || fd < 0) {
    StatusOpenResult result;
    result.failure = StatusFailure::NotANumber;
    return result;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return systemFailure();
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return systemFailure();
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return systemFailure();
  if (S_ISSOCK(st.st_mode)) return outputFor(fd, false, true);
  if (S_ISREG(st.st_mode) || (flags & O_NONBLOCK) != 0) return outputFor(fd, false, false);
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const int reopened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (flags & O_APPEND));
  if (reopened >= 0) return StatusOpenResult{std::make_unique<DescriptorOutput>(reopened, true, false)};
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return StatusOpenResult{std::make_unique<DescriptorOutput>(fd, false, false)};
}

StatusOpenResult openStatusHandle(std::string_view) { return StatusOpenResult{}; }

StatusOpenResult openStatusFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ENXIO) {
    // A FIFO without a reader: waiting for one would hold the line.
    StatusOpenResult result;
    result.failure = StatusFailure::NoReader;
    return result;
  }
  if (fd < 0) return systemFailure();
  return outputFor(fd, true, false);
}

void writeEventOnce(const EventSlot& slot, const char* line, size_t length) {
  iovec pieces[2] = {{const_cast<char*>(slot.rest), slot.restLength}, {const_cast<char*>(line), length}};
  if (slot.rest != nullptr)
    writeOnce(slot.handle, slot.socket, pieces, 2);
  else
    writeOnce(slot.handle, slot.socket, pieces + 1, 1);
}

}  // namespace padload
