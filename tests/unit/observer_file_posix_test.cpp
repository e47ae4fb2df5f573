// The files observers of a run write to: what they must never be (the
// image, the port's device, a terminal), told by device and inode however
// they are spelt, and a trace file that refuses its records saying why.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/observer_file.h"
#include "support/test_files.h"
#include "trace/trace_log.h"

namespace padload {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal pair, closed at the end.
struct Terminal {
  Terminal() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty: " << std::strerror(errno);
    path = name;
  }
  ~Terminal() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
};

TEST(ObserverFile, TheImageThePortAndTerminalsAreToldHoweverTheyAreNamed) {
  test::TempDir dir;
  const std::string image = dir.path("image.pad");
  std::ofstream(image) << "image";
  std::ofstream(dir.path("other.trace")) << "trace";
  fs::create_symlink(image, dir.path("image-link"));
  Terminal port, console;
  fs::create_symlink(port.path, dir.path("tty"));

  const struct {
    std::string file;
    ObserverFileIs is;
  } cases[] = {
      {image, ObserverFileIs::Image},
      {dir.path("image-link"), ObserverFileIs::Image},
      {dir.path("./image.pad"), ObserverFileIs::Image},
      {port.path, ObserverFileIs::PortDevice},
      {dir.path("tty"), ObserverFileIs::PortDevice},
      {console.path, ObserverFileIs::Terminal},
      {dir.path("other.trace"), ObserverFileIs::Other},
      {dir.path("new.trace"), ObserverFileIs::Other},
      {"/dev/null", ObserverFileIs::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(observerFileIs(c.file, image, dir.path("tty")), c.is) << c.file;
  // The port named by its device path, the trace by the link.
  EXPECT_EQ(observerFileIs(dir.path("tty"), image, port.path), ObserverFileIs::PortDevice);
  EXPECT_FALSE(fs::exists(dir.path("new.trace")));  // looking creates nothing
}

// A full device refuses every write: what was lost is counted and the
// system's reason kept for the operator.
TEST(ObserverFile, AFullTraceFileSaysWhyItRefused) {
  auto file = createObserverFile("/dev/full");
  ASSERT_TRUE(file) << std::strerror(errno);
  TraceLog log(std::move(file));
  log.append("0 open /dev/ttyS1\n");
  log.append("1 close\n");
  EXPECT_EQ(log.finish(60000), 26u);
  EXPECT_EQ(log.refusal(), static_cast<uint32_t>(ENOSPC));
}

}  // namespace
}  // namespace padload
