/*
 * Runs lrzsz rx behind a pseudo-terminal, so a sender can speak XMODEM to it through the slave
 * path. start opens the pty and puts the slave in raw 115200 mode. It then forks rx with one end
 * of a socket pair as its stdin and stdout, and starts a thread whose relay loop copies bytes
 * between the master and the other socket end. finish waits for rx through its pidfd and reaps it,
 * then writes to the stop pipe so the relay thread returns and can be joined. hangUp and the
 * destructor both call finish before closing descriptors.
 */
#include "rx_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace padload::test {

namespace {

constexpr const char* kRx = "/usr/bin/rx";

// Resets to -1, so a second close does nothing, as when hangUp is followed by the destructor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool setFlags(int fd, int statusFlags) {
  const int old = fcntl(fd, F_GETFL);
  // Adds `statusFlags` to the existing flags instead of replacing them. Also marks the descriptor
  // close-on-exec so rx does not inherit it.
  return old >= 0 && fcntl(fd, F_SETFL, old | statusFlags) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Moves what is readable on `from` to `to`. Both are non-blocking; a full
// `to` is waited for in poll(), together with `stop`. False when `from` is
// finished (hang-up, error) or the relay was told to stop.
bool pass(int from, int to, int stop) {
  char buffer[4096];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  // An interrupted read, or one with nothing ready, keeps the relay going. End of file or any
  // other error ends it.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  ssize_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += w;
      continue;
    }
    if (w < 0 && errno != EINTR && errno != EAGAIN) return false;
    pollfd p[2] = {{to, POLLOUT, 0}, {stop, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
    // Any event on the stop pipe abandons the rest of the buffer, so the relay cannot block on a
    // peer that is no longer read.
    if (p[1].revents != 0) return false;
  }
  return true;
}

}  // namespace

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool awaitExit(int pidfd, int timeoutMs) {
  const double end = monotonicSeconds() + timeoutMs / 1000.0;
  for (;;) {
    const double left = end - monotonicSeconds();
    pollfd p{pidfd, POLLIN, 0};
    // Adds 1 ms to the rounded-down wait so poll does not return just before the deadline. An
    // early return loops with the time that is left.
    const int r = poll(&p, 1, left <= 0 ? 0 : static_cast<int>(left * 1000) + 1);
    if (r > 0) return true;
    if (r == 0 && left <= 0) return false;
  }
}

bool RxLink::fail(const std::string& what) {
  error_ = what + ": " + std::strerror(errno);
  return false;
}

bool RxLink::start(const std::string& workDir, const std::string& fileName, const std::string& logPath) {
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return fail("openpty");
  slavePath_ = name;
  termios raw{};
  if (tcgetattr(slave_, &raw) != 0) return fail("tcgetattr");
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  cfsetspeed(&raw, B115200);
  if (tcsetattr(slave_, TCSANOW, &raw) != 0) return fail("tcsetattr");
  // The slave stays open in this process but must not reach rx. Only the master is made
  // non-blocking, for the relay.
  if (fcntl(slave_, F_SETFD, FD_CLOEXEC) != 0 || !setFlags(master_, O_NONBLOCK)) return fail("fcntl");

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair");
  socket_ = pair[0];
  // Only our end becomes non-blocking; rx's end stays blocking.
  if (!setFlags(socket_, O_NONBLOCK) || pipe2(stop_, O_CLOEXEC) != 0) return fail("relay set-up");

  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return fail(logPath);
  // rx: XMODEM, binary, quiet; the checksum variant is its default.
  const char* argv[] = {kRx, "-X", "-b", "-q", fileName.c_str(), nullptr};
  rx_ = fork();
  if (rx_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(workDir.c_str()) != 0 || dup2(pair[1], 0) < 0 || dup2(pair[1], 1) < 0 || dup2(log, 2) < 0) _exit(126);
    execv(kRx, const_cast<char* const*>(argv));
    _exit(127);
  }
  // Saved before the close calls below can overwrite errno, so a fork failure reports its own
  // cause.
  const int forkError = errno;
  ::close(pair[1]);
  ::close(log);
  if (rx_ < 0) {
    errno = forkError;
    return fail("fork");
  }
  // Through syscall(): the libc wrapper is not usable from C++ everywhere.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, rx_, 0));
  if (pidfd_ < 0) return fail("pidfd_open");
  relay_ = std::thread([this] { relay(); });
  return true;
}

void RxLink::relay() {
  for (;;) {
    pollfd p[3] = {{master_, POLLIN, 0}, {socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked before any data, so once finish writes to it no more bytes are
    // moved.
    if (p[2].revents != 0) return;
    if (p[0].revents != 0 && !pass(master_, socket_, stop_[0])) return;
    // rx gone: the socket reports its end; what it sent last is passed on first.
    if (p[1].revents != 0 && !pass(socket_, master_, stop_[0])) return;
  }
}

int RxLink::finish(int timeoutMs, rusage* usage) {
  int status = -1;
  if (rx_ > 0) {
    // With a timeout of 0, a still-running rx is killed at once. In every case wait4 then reaps
    // it.
    if (!awaitExit(pidfd_, timeoutMs)) kill(rx_, SIGKILL);
    rusage own{};
    int raw = 0;
    while (wait4(rx_, &raw, 0, &own) < 0 && errno == EINTR) {
    }
    if (usage != nullptr) *usage = own;
    // An rx killed here, or ended by any signal, gives -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    rx_ = -1;
  }
  if (relay_.joinable()) {
    const char stop = 1;
    (void)!::write(stop_[1], &stop, 1);
    relay_.join();
  }
  return status;
}

void RxLink::hangUp() {
  finish(0);
  closeFd(master_);
}

RxLink::~RxLink() {
  finish(0);
  closeFd(pidfd_);
  closeFd(stop_[0]);
  closeFd(stop_[1]);
  closeFd(socket_);
  closeFd(slave_);
  closeFd(master_);
}

}  // namespace padload::test
