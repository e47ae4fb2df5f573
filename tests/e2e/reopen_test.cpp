// The real `update` after the line hung up while it was reaching the box:
// it opens the port again by its name, and by then the name may lead to
// another device. The test plays the box on one pseudo-terminal, behind a
// link it names as the port, and points the link at a second one (another
// program's line) before it hangs up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_paths.h"
#include "pad_images.h"
#include "process.h"
#include "test_files.h"

namespace padload::test {
namespace {

constexpr int kLimitMs = 60000;

struct Pty {
  Pty() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty: " << std::strerror(errno);
    path = name;
    // Not inherited by the tool: its copy of the master would keep the line up.
    for (int fd : {master, slave}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
};

// Reads the master until `text` came or `limitMs` passed.
bool readUntil(int master, const std::string& text, int limitMs) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Waits until process `pid` sleeps in poll(): after the keyword, the tool's
// wait for the box's answer (a hang-up during the keyword's own write is a
// failed write, not a lost line the tool reaches again).
bool blockedInPoll(pid_t pid, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 10) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (in >> number) {
#ifdef SYS_poll
      if (number == SYS_poll) return true;
#endif
      if (number == SYS_ppoll) return true;
    }
    poll(nullptr, 0, 10);
  }
  return false;
}

TEST(ReopenAfterHangUp, AnotherDeviceUnderThePortsNameIsRefusedAndNeverTouched) {
  TempDir dir;
  const std::string image = dir.write("image.pad", makePad(std::vector<uint8_t>(4096, 0x5A), 5, 0x12, 0x40015));
  const std::string link = dir.path("com2");
  Pty box, other;
  termios otherBefore{};
  ASSERT_EQ(tcgetattr(other.slave, &otherBefore), 0);
  ASSERT_EQ(symlink(box.path.c_str(), link.c_str()), 0);

  Process tool({kUpdate, "-p", "2", image}, {"PADLOAD_COM2=" + link});
  tool.closeInput();
  ASSERT_TRUE(readUntil(box.master, "halvcom", kLimitMs)) << "no keyword";
  ASSERT_TRUE(blockedInPoll(tool.pid(), kLimitMs));
  // The name leads elsewhere now; then the box's side goes away.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(other.path.c_str(), link.c_str()), 0);
  ::close(box.master);
  box.master = -1;

  EXPECT_EQ(tool.exitCode(kLimitMs), 1);
  EXPECT_NE(tool.err.find("padload: " + link + ": leads to another device now (pseudo-terminal "), std::string::npos)
      << tool.err;
  EXPECT_NE(tool.err.find("and opening it again failed\n"), std::string::npos) << tool.err;
  // Not one byte, and the other line's settings as they were.
  pollfd p{other.master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  termios otherAfter{};
  ASSERT_EQ(tcgetattr(other.slave, &otherAfter), 0);
  EXPECT_EQ(otherAfter.c_lflag, otherBefore.c_lflag);
  EXPECT_EQ(cfgetospeed(&otherAfter), cfgetospeed(&otherBefore));
}

}  // namespace
}  // namespace padload::test
