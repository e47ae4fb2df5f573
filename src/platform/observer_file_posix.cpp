/*
 * Wraps a POSIX descriptor as an ObserverFile whose write sends the whole buffer through writeAll
 * and records why through setLastError when it falls short. createObserverFile creates or
 * truncates the file with O_NONBLOCK, so that a FIFO without a reader is refused at once, then
 * clears that flag so later writes may wait. The signal-mask scope blocks every signal in this
 * thread and puts the saved mask back when it ends.
 */
#include "platform/observer_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/held_port.h"
#include "platform/last_error.h"
#include "platform/write_all_posix.h"

namespace padload {

namespace {

class DescriptorFile final : public ObserverFile {
public:
  explicit DescriptorFile(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~DescriptorFile() override {
    if (owned_) ::close(fd_);
  }
  bool write(const char* data, size_t size) override {
    if (writeAll(fd_, data, size) == size) return true;
    // writeAll leaves errno at 0 when the file took nothing, so EIO is recorded then.
    setLastError(static_cast<uint32_t>(errno != 0 ? errno : EIO));
    return false;
  }

private:
  int fd_;
  bool owned_;
};

}  // namespace

std::unique_ptr<ObserverFile> createObserverFile(const std::string& path) {
  // O_NONBLOCK only for the opening (a FIFO nobody reads); the writing
  // thread may then wait for the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    setLastError(static_cast<uint32_t>(errno));
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  // If the flags cannot be read, the descriptor stays non-blocking.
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
