/*
 * POSIX side of the station's host queries. It names COM ports as /dev/ttyS devices, builds port
 * keys from stat results, reads terminal, host-name and CPU-time facts, and checks folders. It
 * also wraps an append-only log descriptor and a chunked whole-file reader. The only state is
 * AppendFile's descriptor, which open sets and the destructor closes.
 */
#include "platform/process/station_host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/port/device_identity_posix.h"
#include "platform/files/write_all_posix.h"

namespace padload {

// COM numbers are one-based and ttyS indexes zero-based, so COM1 becomes /dev/ttyS0.
std::string defaultComDevice(int n) { return "/dev/ttyS" + std::to_string(n - 1); }

std::string samePortKey(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) == 0) {
    // A character device keys on its device number, so two links to one tty match. Any other
    // existing file keys on its device and inode.
    if (S_ISCHR(st.st_mode)) return "c" + std::to_string(st.st_rdev);
    return "f" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // A path that does not exist yet keys on its absolute, weakly canonical form, or on the name as
  // given if that fails. The c, f and p prefixes keep the three kinds of key apart.
  std::error_code ec;
  const auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(device, ec), ec);
  return "p" + (ec ? device : path.string());
}

bool deviceIdentityNow(const std::string& device, DeviceIdentity& identity) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return false;
  identity = deviceIdentityOf(st, kSysfsRoot);
  return true;
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

int consoleColumns() {
  winsize size{};
  // The ioctl fails when standard output is not a terminal, giving 0.
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string hostName() {
  char host[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  return gethostname(host, sizeof host - 1) == 0 ? host : "";
}

void processCpuSeconds(double& user, double& system) {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  // tv_usec counts microseconds: 1 s and 500000 µs give 1.5.
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  user = seconds(self.ru_utime);
  system = seconds(self.ru_stime);
}

// SO_REUSEADDR takes an address whose connections wait out TIME_WAIT but
// not one that a socket listens on (SO_REUSEPORT would share it).
void keepListeningAddressOwn(intptr_t socket) {
  const int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool folderWritable(const std::string& dir, std::string& reason) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = std::strerror(ENOTDIR);
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool AppendFile::open(const std::string& path, std::string& reason) {
  // O_APPEND puts every write at the current end; O_CLOEXEC keeps the log from the children.
  handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (handle_ < 0) reason = std::strerror(errno);
  return handle_ >= 0;
}

long long AppendFile::size() const {
  struct stat st {};
  return fstat(static_cast<int>(handle_), &st) == 0 ? st.st_size : -1;
}

size_t AppendFile::write(const std::string& text, std::string& reason) {
  // errno is cleared so that a short write that sets no error reports "nothing written".
  errno = 0;
  const size_t done = writeAll(static_cast<int>(handle_), text.data(), text.size());
  if (done != text.size()) reason = errno != 0 ? std::strerror(errno) : "nothing written";
  return done;
}

void AppendFile::truncate(long long size) { (void)!ftruncate(static_cast<int>(handle_), size); }

bool readWholeFile(const std::string& path, void (*chunk)(void*, const uint8_t*, size_t), void* context,
                   std::string& reason) {
  // O_NONBLOCK lets a FIFO with no writer open at once; its read then returns 0, so it reads as
  // empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    chunk(context, buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace padload
