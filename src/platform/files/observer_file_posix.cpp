#include "platform/files/observer_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/port/held_port.h"
#include "platform/files/interrupted_trace_posix.h"
#include "platform/last_error.h"
#include "platform/files/write_all_posix.h"

namespace padload {

namespace {

class DescriptorFile final : public ObserverFile {
public:
  explicit DescriptorFile(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~DescriptorFile() override {
    if (handlerFd_ >= 0) {
      registerInterruptedTrace(-1);
      ::close(handlerFd_);
    }
    if (owned_) ::close(fd_);
  }
  bool write(const char* data, size_t size) override {
    // After the interrupt handler's record nothing is written: the
    // program is ending.
    if (handlerFd_ >= 0 && !noteTraceWriteStarted()) return true;
    const size_t written = writeAll(fd_, data, size);
    if (handlerFd_ >= 0) noteTraceWriteEnded(written == size);
    if (written == size) return true;
    // A file that takes nothing more without saying why is full.
    setLastError(static_cast<uint32_t>(errno != 0 ? errno : ENOSPC));
    return false;
  }
  // The handler gets a descriptor of its own that never waits: the file
  // opened anew, appending; a regular file's own descriptor where /proc is
  // not there (a regular file never makes a writer wait for a reader).
  void markInterruptions() override {
    if (handlerFd_ >= 0) return;
    const std::string own = "/proc/self/fd/" + std::to_string(fd_);
    handlerFd_ = ::open(own.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (handlerFd_ < 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) handlerFd_ = ::dup(fd_);
    if (handlerFd_ >= 0) registerInterruptedTrace(handlerFd_);
  }

private:
  int fd_;
  bool owned_;
  int handlerFd_ = -1;
};

}  // namespace

namespace {

// Whether the character device is a terminal, told by its class where the
// system lists it (opening a serial port would raise its modem lines), by
// an open descriptor otherwise (a pseudo-terminal).
bool isTerminalDevice(const std::string& path, dev_t device) {
  const std::string entry =
      "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/subsystem";
  char target[256];
  const ssize_t n = ::readlink(entry.c_str(), target, sizeof target - 1);
  if (n > 0) return std::string_view(target, static_cast<size_t>(n)).ends_with("/tty");
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool terminal = isatty(fd) == 1;
  ::close(fd);
  return terminal;
}

}  // namespace

ObserverFileIs observerFileIs(const std::string& path, const std::string& image, const std::string& portDevice) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return ObserverFileIs::Other;
  struct stat other {};
  if (!image.empty() && ::stat(image.c_str(), &other) == 0 && other.st_dev == file.st_dev &&
      other.st_ino == file.st_ino)
    return ObserverFileIs::Image;
  if (!S_ISCHR(file.st_mode)) return ObserverFileIs::Other;
  // Two device nodes of one device are the same line.
  if (!portDevice.empty() && ::stat(portDevice.c_str(), &other) == 0 &&
      ((other.st_dev == file.st_dev && other.st_ino == file.st_ino) ||
       (S_ISCHR(other.st_mode) && other.st_rdev == file.st_rdev)))
    return ObserverFileIs::PortDevice;
  return isTerminalDevice(path, file.st_rdev) ? ObserverFileIs::Terminal : ObserverFileIs::Other;
}

void forgetObserverVariable(const char* name) { unsetenv(name); }

std::unique_ptr<ObserverFile> createObserverFile(const std::string& path) {
  // O_NONBLOCK only for the opening (a FIFO nobody reads); the writing
  // thread may then wait for the file. Appending, so that the interrupt
  // handler's record (markInterruptions) and a write of ours under way at
  // that moment do not overwrite each other.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    setLastError(static_cast<uint32_t>(errno));
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<DescriptorFile>(fd);
}

std::unique_ptr<ObserverFile> adoptObserverFile(int fd, bool owned) { return std::make_unique<DescriptorFile>(fd, owned); }

NewThreadsTakeNoSignals::NewThreadsTakeNoSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

NewThreadsTakeNoSignals::~NewThreadsTakeNoSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace padload
