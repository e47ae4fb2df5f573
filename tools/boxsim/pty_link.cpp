#include "pty_link.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace boxsim {

namespace {

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct SpeedName {
  speed_t code;
  unsigned bps;
};

constexpr SpeedName kSpeeds[] = {
    {B0, 0},          {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},      {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},  {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
};

// Pseudo-terminals refuse the modem-control ioctls; that is no fault of the
// line.
bool refusedByPseudoTerminal() { return errno == ENOTTY || errno == EINVAL; }

}  // namespace

PtyLink::~PtyLink() {
  hangUp();
  if (slave_ >= 0) ::close(slave_);
  if (watch_ >= 0) ::close(watch_);
  if (!symlinkPath_.empty()) ::unlink(symlinkPath_.c_str());
}

bool PtyLink::open(std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) {
    error = systemError("posix_openpt");
    return false;
  }
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = systemError("grantpt/unlockpt");
    return false;
  }
  char name[256];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error = systemError("ptsname");
    return false;
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) {
    error = systemError(name);
    return false;
  }
  // Raw from the start: a slave in cooked mode would echo the box's own
  // bytes back to it before the tool has configured the port.
  termios tio{};
  if (tcgetattr(slave_, &tio) == 0) {
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave_, TCSANOW, &tio);
  }
  // Created after our own open, so only other openers are counted.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ >= 0 && inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  return true;
}

bool PtyLink::createSymlink(const std::string& linkPath, std::string& error) {
  ::unlink(linkPath.c_str());
  if (symlink(slavePath_.c_str(), linkPath.c_str()) != 0) {
    error = systemError(linkPath.c_str());
    return false;
  }
  symlinkPath_ = linkPath;
  return true;
}

namespace {

// How many descriptors of other processes are open on `path`, read from
// /proc: the count of openers that inotify's events only hint at.
int openDescriptorsOf(const std::string& path) {
  const std::string self = std::to_string(::getpid());
  int count = 0;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(fd.path(), linkError) == path) ++count;
    }
  }
  return count;
}

}  // namespace

bool PtyLink::updateOpeners() {
  if (watch_ < 0) return openers_ > 0;
  alignas(inotify_event) char buffer[4096];
  bool seen = false;
  bool openedLast = false;
  for (;;) {
    ssize_t n = ::read(watch_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & (IN_OPEN | IN_CLOSE)) {
        seen = true;
        openedLast = (event->mask & IN_OPEN) != 0;
        if (openedLast) everOpened_ = true;
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
  // The events only say that someone opened or closed the device; counting
  // them is not enough: inotify merges two like events that were not read
  // yet into one, so on a busy machine two opens of the tool read as one
  // and its next close looked like its last. The openers are counted where
  // the system keeps the descriptors (a closed one is gone from there by the
  // time its event comes; an open's event may come just before its
  // descriptor is in place, so an open seen last counts at least once).
  if (seen) openers_ = std::max(openDescriptorsOf(slavePath_), openedLast ? 1 : 0);
  return openers_ > 0;
}

LineSettingsSeen PtyLink::settingsSeen() const {
  if (device_) return boxUart_;
  LineSettingsSeen seen;
  termios tio{};
  if (master_ < 0 || tcgetattr(master_, &tio) != 0) return seen;
  speed_t code = cfgetospeed(&tio);
  for (const SpeedName& s : kSpeeds)
    if (s.code == code) seen.bps = s.bps;
  seen.ctsFlow = hidden_.ctsFlow ? boxUart_.ctsFlow : (tio.c_cflag & CRTSCTS) != 0;
  seen.parity = hidden_.parity ? boxUart_.parity : (tio.c_cflag & PARENB) != 0 || (tio.c_iflag & INPCK) != 0;
  return seen;
}

void PtyLink::hideSettings(const HiddenSettings& hidden, const LineSettingsSeen& uart) {
  hidden_ = hidden;
  boxUart_ = uart;
}

bool PtyLink::openDevice(const std::string& path, std::string& error) {
  master_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) {
    error = systemError(path.c_str());
    return false;
  }
  if (flock(master_, LOCK_EX | LOCK_NB) != 0 || ioctl(master_, TIOCEXCL) != 0) {
    error = errno == EWOULDBLOCK ? path + ": held by another process" : systemError(path.c_str());
    ::close(master_);
    master_ = -1;
    return false;
  }
  if (tcgetattr(master_, &deviceFound_) != 0) {
    error = systemError(path.c_str());
    ioctl(master_, TIOCNXCL);
    ::close(master_);
    master_ = -1;
    return false;
  }
  device_ = true;
  slavePath_ = path;
  // Whatever an earlier user left in the buffers is not the tool's.
  tcflush(master_, TCIOFLUSH);
  return true;
}

bool PtyLink::setBoxUart(const LineSettingsSeen& uart, std::string& error) {
  if (!device_) return true;
  if (master_ < 0) return false;
  speed_t code = B0;
  for (const SpeedName& s : kSpeeds)
    if (s.bps == uart.bps) code = s.code;
  termios tio = deviceFound_;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | PARODD | CRTSCTS | PARENB);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  if (uart.parity) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
  }
  if (uart.ctsFlow) tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (code == B0 || cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 ||
      tcsetattr(master_, TCSANOW, &tio) != 0) {
    error = slavePath_ + ": cannot run the line at " + std::to_string(uart.bps) + " bit/s" +
            (code == B0 ? "" : std::string(": ") + std::strerror(errno));
    return false;
  }
  // With CTS flow the kernel drives RTS itself; without it the box leaves
  // RTS low, so a tool that waits for CTS waits as it would at a real box.
  int rts = TIOCM_RTS;
  if (!uart.ctsFlow && ioctl(master_, TIOCMBIC, &rts) != 0 && !refusedByPseudoTerminal()) {
    error = systemError(slavePath_.c_str());
    return false;
  }
  boxUart_ = uart;
  return true;
}

bool PtyLink::setBoxSpeed(unsigned bps, std::string& error) {
  if (!device_ || bps == boxUart_.bps) return true;
  LineSettingsSeen uart = boxUart_;
  uart.bps = bps;
  return setBoxUart(uart, error);
}

void PtyLink::drainOutput(Micros deadline) {
  if (!device_ || master_ < 0) return;
  for (;;) {
    int queued = 0;
    if (ioctl(master_, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const Micros left = deadline - nowMicros();
    if (left <= 0) return;
    // The kernel says nothing when its queue empties: look again shortly.
    poll(nullptr, 0, int(std::min<Micros>(left / 1000 + 1, 5)));
  }
}

bool PtyLink::hangUpTool(std::string& error) {
  if (device_ || slave_ < 0) {
    error = "only a pseudo-terminal's tool side can be hung up alone";
    return false;
  }
  // boxsim's own descriptor of the slave is hung up with the tool's, but
  // it still holds the device, so the master keeps working.
  if (ioctl(slave_, TIOCVHANGUP) != 0) {
    error = systemError("hanging up the tool's side (TIOCVHANGUP)");
    return false;
  }
  return true;
}

void PtyLink::hangUp() {
  if (master_ < 0) return;
  // The slave's number is free for the next pseudo-terminal as soon as the
  // tool lets go of it: the link must not lead there.
  if (!symlinkPath_.empty()) {
    ::unlink(symlinkPath_.c_str());
    symlinkPath_.clear();
  }
  if (device_) {
    // The device goes back as boxsim found it, free for the next user.
    tcsetattr(master_, TCSANOW, &deviceFound_);
    ioctl(master_, TIOCNXCL);
  }
  ::close(master_);
  master_ = -1;
}

}  // namespace boxsim
