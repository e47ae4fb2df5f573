/*
 * Opens status destinations as POSIX descriptors, either inherited by number or a file opened for
 * appending. Each is wrapped in a DescriptorOutput, which records its descriptor in a free slot of
 * gFds while interrupts are blocked. Normal writes go through writeAll. A failed write or
 * destruction removes the descriptor from the table. The interrupt path composes the stored event
 * line and writes it to every descriptor still in the table.
 */
#include "platform/status_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/status_event_line.h"
#include "platform/held_port_posix.h"

namespace padload {

namespace {

constexpr size_t kMaxOutputs = 4;

// The open descriptors, for the interrupt handler: plain static storage,
// changed only with the interrupt signals blocked.
int gFds[kMaxOutputs] = {-1, -1, -1, -1};

// Writes all of `size` bytes; false when the descriptor refuses them.
// Async-signal-safe.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A write interrupted by a signal is retried, while a zero count counts as refusal so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class DescriptorOutput final : public StatusOutput {
public:
  DescriptorOutput(int fd, bool owned) : fd_(fd), owned_(owned) {
    const InterruptsBlocked blocked;
    for (int& slot : gFds)
      if (slot < 0) {
        slot = fd;
        break;
      }
  }
  ~DescriptorOutput() override {
    forget();
    if (owned_) ::close(fd_);
  }
  bool write(std::string_view line) override {
    if (writeAll(fd_, line.data(), line.size())) return true;
    forget();
    return false;
  }

private:
  void forget() {
    const InterruptsBlocked blocked;
    // Every slot holding this descriptor is cleared, so the interrupt handler skips it afterwards.
    std::replace(std::begin(gFds), std::end(gFds), fd_, -1);
  }
  int fd_;
  bool owned_;
};

StatusOpenResult systemFailure() {
  StatusOpenResult result;
  result.failure = StatusOpenFailure::SystemError;
  result.code = static_cast<uint32_t>(errno);
  return result;
}

}  // namespace

StatusOpenResult openStatusDescriptor(std::string_view number) {
  int fd = -1;
  const auto [end, problem] = std::from_chars(number.data(), number.data() + number.size(), fd);
  // The whole text must be a non-negative decimal, so "3x", "" and "-1" all yield NotANumber.
  if (number.empty() || problem != std::errc() || end != number.data() + number.size() || fd < 0) {
    StatusOpenResult result;
    result.failure = StatusOpenFailure::NotANumber;
    return result;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return systemFailure();
  // A descriptor open only for reading is refused with EBADF, the error a write to it would give.
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return systemFailure();
  }
  // An inherited descriptor is not owned, so destroying the output leaves it open.
  return StatusOpenResult{std::make_unique<DescriptorOutput>(fd, false)};
}

StatusOpenResult openStatusFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return systemFailure();
  return StatusOpenResult{std::make_unique<DescriptorOutput>(fd, true)};
}

void prepareInterruptedStatusEvent(std::string_view before, std::string_view after) {
  const InterruptsBlocked blocked;
  storeInterruptedEvent(before, after);
}

void writeInterruptedStatusEvent(int exitStatus) {
  char line[kInterruptedEventMax];
  const size_t length = composeInterruptedEvent(line, exitStatus);
  if (length == 0) return;
  for (const int fd : gFds)
    if (fd >= 0) writeAll(fd, line, length);
}

}  // namespace padload
