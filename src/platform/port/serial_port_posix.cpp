// The serial port on a POSIX terminal device (termios).
//
// The port is held exclusively for as long as it is open: an advisory lock
// (flock) keeps out every other opener, root included, and TIOCEXCL keeps out
// terminal programs that do not lock. The terminal settings and serial flags
// found at open are put back when the port is closed, or by the interrupt
// handler when a signal ends the program, so the device is left as we found
// it.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/port/device_identity_posix.h"
#include "platform/error_codes.h"
#include "platform/port/held_port.h"
#include "platform/last_error.h"
#include "platform/port/line_output.h"
#include "platform/port/serial_port.h"
#include "platform/port/system_port.h"

namespace padload {

namespace {

struct SpeedEntry {
  uint32_t baudRate;
  speed_t code;
};

constexpr SpeedEntry kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool speedCodeFor(uint32_t baudRate, speed_t& code) {
  for (const auto& e : kSpeeds) {
    if (e.baudRate == baudRate) {
      code = e.code;
      return true;
    }
  }
  return false;
}

// 0 for a speed outside the table (left by another program).
uint32_t baudRateFor(speed_t code) {
  for (const auto& e : kSpeeds) {
    if (e.code == code) return e.baudRate;
  }
  return 0;
}

// The fixed part of the line: raw bytes both ways, 8 data bits, 1 stop bit,
// receiver on, modem status lines ignored for open/hang-up, no software flow
// control. Breaks and bytes with parity errors arrive as NUL bytes rather
// than being dropped. VMIN 1 / VTIME 0 with O_NONBLOCK: a read on an empty
// line fails with EAGAIN, so a read returning 0 means the line hung up.
void makeRaw(termios& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | CSTOPB | PARODD | CMSPAR);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// Unix98 and legacy pseudo-terminal slaves. They cannot do parity and have
// no modem lines; the kernel silently drops PARENB on them.
bool isPseudoTerminal(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

bool refusedAsUnsupported(int err) { return err == ENOTTY || err == EINVAL; }

// A line that went away (adapter unplugged, the other end of a
// pseudo-terminal closed) fails reads and writes with EIO or ENXIO: to the
// callers that is the operation-aborted code, on which the driver reopens.
uint32_t lineFailureCode(int err) {
  return err == EIO || err == ENXIO ? kErrorOperationAborted : static_cast<uint32_t>(err);
}

// poll() revents that say the line is gone rather than ready.
bool lineGone(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }
uint32_t goneCode(short revents) { return (revents & POLLNVAL) != 0 ? EBADF : kErrorOperationAborted; }

int pollTimeout(uint32_t ms) { return ms == LineOutput::kForever ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT_MAX)); }

class PosixSerialPort final : public SystemSerialPort {
public:
  // Takes over a descriptor that is locked and flagged exclusive, and
  // registers it with the interrupt handler. Call with interrupts blocked.
  PosixSerialPort(int fd, std::string path, const termios& original, DeviceIdentity identity)
      : SystemSerialPort(std::move(path)), fd_(fd), pseudoTerminal_(isPseudoTerminal(fd)) {
    identity_ = std::move(identity);
    baudRate_ = baudRateFor(cfgetospeed(&original));
    held_.fd = fd;
    held_.settings = original;
    held_.baudRate = baudRate_;
    held_.unseenBytes = unseenBytes();
    int lines = 0;
    const bool linesRead = modemLineRequest(fd_, TIOCMGET, &lines) == 0;
    modemLines_ = linesRead || !refusedAsUnsupported(errno);
    if (linesRead) {
      dtr_ = (lines & TIOCM_DTR) != 0;
      rts_ = (lines & TIOCM_RTS) != 0;
      held_.modemLines = lines & (TIOCM_DTR | TIOCM_RTS);
    }
    askForLowLatency();
    registerHeldPort(held_);
  }

  ~PosixSerialPort() override { close(); }

  bool getSettings(LineSettings& out) override {
    if (!checkOpen()) return false;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return fail(errno);
    out.baudRate = baudRateFor(cfgetospeed(&t));
    out.evenParity = evenParityOf(t);
    out.ctsFlow = (t.c_cflag & CRTSCTS) != 0;
    if (modemLines_) {
      int lines = 0;
      if (modemLineRequest(fd_, TIOCMGET, &lines) != 0) return fail(errno);
      dtr_ = (lines & TIOCM_DTR) != 0;
      rts_ = (lines & TIOCM_RTS) != 0;
    }
    out.dtr = dtr_;
    out.rts = rts_;
    return true;
  }

  bool applySettings(const LineSettings& s) override {
    if (!checkOpen()) return false;
    speed_t speed{};
    if (!speedCodeFor(s.baudRate, speed)) return fail(EINVAL);
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return fail(errno);
    // Bytes written for the old speed and parity go out with them, or not
    // at all.
    if (cfgetospeed(&t) != speed || evenParityOf(t) != s.evenParity) drainOrDrop(*this, kMaxDrainMs);
    makeRaw(t);
    if (s.evenParity) {
      t.c_cflag |= PARENB;
      t.c_iflag |= INPCK;
    } else {
      t.c_cflag &= ~PARENB;
      t.c_iflag &= ~INPCK;
    }
    if (s.ctsFlow) {
      t.c_cflag |= CRTSCTS;
    } else {
      t.c_cflag &= ~CRTSCTS;
    }
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return fail(errno);
    // At once: the output is empty by now, and the callers pause after a change.
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail(errno);

    // tcsetattr succeeds when any part of the request was taken; a UART that
    // cannot do the speed, parity or flow control shows it only here.
    termios got{};
    if (tcgetattr(fd_, &got) != 0) return fail(errno);
    baudRate_ = baudRateFor(cfgetospeed(&got));
    noteHeldPortSpeed(fd_, baudRate_);
    const bool parityTaken = ((got.c_cflag & PARENB) != 0) == s.evenParity || pseudoTerminal_;
    if (cfgetospeed(&got) != speed || (got.c_cflag & CSIZE) != CS8 || !parityTaken ||
        (got.c_cflag & CRTSCTS) != (t.c_cflag & CRTSCTS)) {
      return fail(EINVAL);
    }

    if (!setModemLine(TIOCM_DTR, s.dtr) || !setModemLine(TIOCM_RTS, s.rts)) return false;
    dtr_ = s.dtr;
    rts_ = s.rts;
    return true;
  }

  long read(uint8_t* buffer, size_t size) override {
    if (!checkOpen()) return -1;
    if (size == 0) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) return static_cast<long>(n);
      // End of file on a terminal in this mode is a hang-up.
      if (n == 0) return failRead(kErrorOperationAborted);
      if (errno == EINTR) continue;
      // Nothing there, but the last wait saw the line go: it will not come back.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return lineDown_ ? failRead(kErrorOperationAborted) : 0;
      return failRead(lineFailureCode(errno));
    }
  }

  bool waitReadable(uint32_t timeoutMs) override {
    if (!checkOpen()) return true;  // the read will report the closed port
    const bool forever = timeoutMs == kWaitForever;
    const uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
      int waitMs = -1;
      if (!forever) {
        const uint64_t now = monotonicMs();
        waitMs = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, waitMs);
      if (r > 0) {
        if (lineGone(p.revents)) lineDown_ = true;
        return true;
      }
      if (r < 0 && errno != EINTR) return true;  // let the read report it
      if (r == 0 && waitMs >= 0 && monotonicMs() >= deadline) return false;
    }
  }

  // Nothing to do: a line error (overrun, parity, framing) does not stop
  // the port here, and the bytes concerned arrive as NUL bytes in the data.
  void clearErrors() override {}

  void close() override {
    if (fd_ < 0) return;
    // Lets the bytes still queued, and those in the device's FIFO, go out at
    // the speed they were written for before the old settings return.
    // Bounded: under CTS flow control the queue may never empty.
    drainOrDrop(*this, kMaxDrainMs);
    const InterruptsBlocked quiet;
    restoreHeldPort(held_);
    unregisterHeldPort(fd_);
    ::close(fd_);
    fd_ = -1;
  }

  bool isOpen() const override { return fd_ >= 0; }

private:
  // --- LineOutput: the steps of a counted write ---------------------------
  long offer(const uint8_t* bytes, size_t size, uint32_t& code) override {
    for (;;) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      code = lineFailureCode(errno);
      return -1;
    }
  }

  bool awaitRoom(uint32_t ms, uint32_t& code) override {
    pollfd p{fd_, POLLOUT, 0};
    const int r = poll(&p, 1, pollTimeout(ms));
    return settle(r, p.revents, code);
  }

  long queued(uint32_t& code) override {
    int bytes = 0;
    if (ioctl(fd_, TIOCOUTQ, &bytes) == 0) return bytes;
    // A device that cannot tell: what it took counts as sent.
    if (refusedAsUnsupported(errno)) return 0;
    code = lineFailureCode(errno);
    return -1;
  }

  // Sleeps in poll() without asking for any event: only a hang-up or an
  // error ends the sleep early.
  bool pause(uint32_t ms, uint32_t& code) override {
    pollfd p{fd_, 0, 0};
    const int r = poll(&p, 1, pollTimeout(ms));
    return settle(r, p.revents, code);
  }

  void dropQueued() override { tcflush(fd_, TCOFLUSH); }
  // A pseudo-terminal hands every byte over at once; a UART or adapter
  // keeps the last ones in its FIFO, which TIOCOUTQ does not count.
  uint32_t unseenBytes() override { return pseudoTerminal_ ? 0 : kTransmitFifoBytes; }

  // A pseudo-terminal drops PARENB; the input check flag set with it still
  // tells what was asked for.
  bool evenParityOf(const termios& t) const {
    return (t.c_cflag & PARENB) != 0 || (pseudoTerminal_ && (t.c_iflag & INPCK) != 0);
  }

  // The end of a poll() in a write: a signal or a timeout only means look
  // again; a line that is gone ends the write.
  bool settle(int pollResult, short revents, uint32_t& code) {
    if (pollResult < 0 && errno != EINTR) {
      code = static_cast<uint32_t>(errno);
      return false;
    }
    if (pollResult > 0 && lineGone(revents)) {
      lineDown_ = true;
      code = goneCode(revents);
      return false;
    }
    return true;
  }

  bool fail(int error) {
    setLastError(static_cast<uint32_t>(error));
    return false;
  }
  long failRead(uint32_t code) {
    setLastError(code);
    return -1;
  }
  bool checkOpen() override { return fd_ >= 0 || fail(EBADF); }

  bool setModemLine(int line, bool raise) {
    if (modemLineRequest(fd_, raise ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
    // A device without modem lines (a pseudo-terminal) refuses; that is
    // not a failure of the port.
    if (!modemLines_ && refusedAsUnsupported(errno)) return true;
    return fail(errno);
  }

  // USB adapters otherwise hold received bytes back for up to 16 ms, which
  // a block-by-block exchange pays on every answer. Devices that cannot do
  // it (pseudo-terminals) or do not let us are used as they are.
  void askForLowLatency() {
    serial_struct s{};
    if (ioctl(fd_, TIOCGSERIAL, &s) != 0 || (s.flags & ASYNC_LOW_LATENCY) != 0) return;
    const serial_struct found = s;
    s.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd_, TIOCSSERIAL, &s) != 0) return;
    held_.serial = found;
    held_.serialSaved = true;
  }

  static constexpr uint32_t kMaxDrainMs = 2000;

  int fd_;
  HeldPortState held_;  // what close() and the interrupt handler put back
  bool pseudoTerminal_;
  bool modemLines_ = false;
  bool lineDown_ = false;  // a wait saw the line hang up
  // Last known control lines; on a device without modem lines, the last ones asked for.
  bool dtr_ = false;
  bool rts_ = false;
};

// Whether `identity` is the device an opening wants; when not, notes it.
bool wanted(SameDevice* sameDevice, DeviceIdentity identity) {
  if (sameDevice == nullptr || isSameDevice(sameDevice->wanted, identity)) return true;
  sameDevice->found = std::move(identity);
  setLastError(ERR_OTHER_DEVICE);
  return false;
}

PortHandle openPosixDevice(const std::string& devicePath, SameDevice* sameDevice) {
  // Another device under the name is not even opened: opening a UART
  // raises its control lines, and the device may be another program's.
  if (sameDevice != nullptr) {
    struct stat named{};
    if (::stat(devicePath.c_str(), &named) == 0 && !wanted(sameDevice, deviceIdentityOf(named, kSysfsRoot)))
      return nullptr;
  }
  // The handler sees the device either not yet touched or fully registered.
  const InterruptsBlocked quiet;
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    setLastError(static_cast<uint32_t>(errno));
    return nullptr;
  }
  auto giveUp = [fd](uint32_t error, bool locked) -> PortHandle {
    if (locked) flock(fd, LOCK_UN);
    ::close(fd);
    setLastError(error);
    return nullptr;
  };
  // What was opened is what counts: the name may have changed since.
  struct stat opened{};
  if (fstat(fd, &opened) != 0) return giveUp(static_cast<uint32_t>(errno), false);
  DeviceIdentity identity = deviceIdentityOf(opened, kSysfsRoot);
  if (!wanted(sameDevice, identity)) return giveUp(ERR_OTHER_DEVICE, false);
  termios original{};
  if (tcgetattr(fd, &original) != 0) return giveUp(static_cast<uint32_t>(errno), false);
  // A terminal device is locked by the kernel's own table, whatever file
  // system its node lives on: a refusal other than "held elsewhere" is the
  // system running short, reported with its reason, never as a busy port.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return giveUp(errno == EWOULDBLOCK ? EBUSY : static_cast<uint32_t>(errno), false);
  if (ioctl(fd, TIOCEXCL) != 0) return giveUp(static_cast<uint32_t>(errno), true);

  // From here the port object owns the descriptor and undoes all of the above.
  auto port = std::make_unique<PosixSerialPort>(fd, devicePath, original, std::move(identity));
  termios raw = original;
  makeRaw(raw);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int error = errno;
    port->close();
    setLastError(static_cast<uint32_t>(error));
    return nullptr;
  }
  return port;
}

}  // namespace

PortHandle openSystemSerialDevice(const std::string& devicePath, SameDevice* sameDevice) {
  return openPosixDevice(devicePath, sameDevice);
}

// COM1 is the first serial port.
std::string systemPortDevicePath(int portNumber) { return "/dev/ttyS" + std::to_string(portNumber - 1); }

}  // namespace padload
