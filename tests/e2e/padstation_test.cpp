// padstation against several boxsims at once: every port gets its boxes,
// a failing box ends only its own port's run and is in the log, and
// Ctrl-C ends every run with its port given back as it was found.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "boxsim_link.h"
#include "e2e_paths.h"
#include "process.h"
#include "test_files.h"

namespace padload::test {
namespace {

constexpr int kLimitMs = 60000;

std::string writeImage(const TempDir& dir) {
  const std::string path = dir.path("image.pad");
  const std::vector<uint32_t> sections = {3000, 9000};
  writeFile(path, makePad(makeSectionedPayload(0x180002, sections, 5), 5, 0x10, 0x180002));
  return path;
}

Process startBox(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra) {
  return startBoxOnLink(dir, name, extra, kLimitMs);
}

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// padstation with its standard output sent to `path` (a FIFO, a terminal)
// instead of the test's pipe.
Process stationWritingTo(const std::string& path, const std::vector<std::string>& args,
                         std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$STATION_OUT\"", kPadstation};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("STATION_OUT=" + path);
  return Process(argv, env);
}

// Reads `fd` (non-blocking) until `station` has ended and nothing is left.
std::string readUntilEnd(int fd, Process& station, int limitMs) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (bool ended = false;;) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    if (ended) return text;
    ended = !station.running();
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "padstation still running after " << limitMs << " ms";
      return text;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 200);
  }
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three ports, two boxes each; the second port's first box reports an
// error. The others deliver both boxes intact; the log has every box, the
// failure with its message; the third port is named by a COM number.
TEST(Padstation, OneFailingBoxDoesNotStopTheOthersAndTheLogRecordsIt) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process a = startBox(dir, "tty-a", {"--boxes", "2"});
  Process b = startBox(dir, "tty-b", {"--boxes", "2", "--error-instead-of", "finished"});
  Process c = startBox(dir, "tty-c", {"--boxes", "2"});
  const std::string csv = dir.path("log.csv");
  Process station({kPadstation, "--update", kUpdate, "--boxes", "2", "--csv", csv, "--logs", dir.path(""), image,
                   dir.path("tty-a"), dir.path("tty-b"), "COM3"},
                  {"PADLOAD_COM3=" + dir.path("tty-c")});
  EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
  EXPECT_EQ(a.exitCode(kLimitMs), 0) << a.err;
  EXPECT_EQ(c.exitCode(kLimitMs), 0) << c.err;
  b.exitCode(kLimitMs);

  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 6u) << readFile(csv);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "port", "device", "bootloader", "image", "result", "seconds",
                                               "message", "updated_as"}));
  int ok = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 9u);
    EXPECT_EQ(rows[i][3], "24.2");
    EXPECT_EQ(rows[i][8], "");
    EXPECT_EQ(rows[i][4], image);
    if (rows[i][5] == "ok") {
      ++ok;
      EXPECT_NE(rows[i][1], dir.path("tty-b"));
      continue;
    }
    EXPECT_EQ(rows[i][1], dir.path("tty-b"));
    EXPECT_EQ(rows[i][5], "failed");
    EXPECT_EQ(rows[i][7], "13: WaitFor error  536870919 | padload: the box reported an error");
  }
  EXPECT_EQ(ok, 4);
  const std::vector<std::string> ports = {"tty-a", "COM3"};
  for (const std::string& port : ports) {
    const std::string row = (port == "COM3" ? port : dir.path(port)) + ",";
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r[1] + "," == row; }), 2) << port;
  }
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r[2] == dir.path("tty-c"); }), 2);
  EXPECT_NE(station.out.find("padstation: 3 ports, 5 boxes: 4 ok, 1 failed, 0 interrupted"), std::string::npos)
      << station.out;
  // Not a terminal: every event as a plain line, the port in front.
  EXPECT_NE(station.out.find(dir.path("tty-b") + ": {\"event\":\"result\",\"box\":1,"), std::string::npos);
  // The consoles went to the per-port logs.
  EXPECT_NE(readFile(dir.path("padstation-COM3.log")).find("Download successfully finished."), std::string::npos);
}

// A port of the test's own: it holds both ends, so it sees the settings
// the tool leaves on the device.
struct OwnPort {
  OwnPort() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << std::strerror(errno);
    path = name;
  }
  ~OwnPort() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
};

// Ctrl-C in the middle: one box transferring (paced), one silent. Every
// update ends with 130, each port has its settings back, the log has both
// boxes as interrupted, and the station ends with 130 too.
TEST(Padstation, CtrlCEndsEveryRunAndGivesEveryPortBack) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process paced = startBox(dir, "tty-paced", {"--line-rate", "57600"});
  OwnPort silent;
  termios before{};
  ASSERT_EQ(tcgetattr(silent.slave, &before), 0);
  const std::string csv = dir.path("log.csv");
  Process station({kPadstation, "--update", kUpdate, "--csv", csv, image, dir.path("tty-paced"), silent.path});
  ASSERT_TRUE(station.collect("\"event\":\"progress\"", kLimitMs)) << station.out;
  ASSERT_EQ(kill(station.pid(), SIGINT), 0);
  EXPECT_EQ(station.exitCode(kLimitMs), 130) << station.out << station.err;
  paced.exitCode(kLimitMs);

  termios after{};
  ASSERT_EQ(tcgetattr(silent.slave, &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_NE(station.out.find("padstation: 2 ports, 2 boxes: 0 ok, 0 failed, 2 interrupted"), std::string::npos)
      << station.out;
  EXPECT_NE(station.out.find("(update status 130)"), std::string::npos);
  EXPECT_EQ(station.out.find("(update status 0)"), std::string::npos);
  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 3u) << readFile(csv);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][5], "interrupted");
}

// A pager nobody reads: the station's output is a pipe of one page that
// nobody empties. Its poll loop goes on answering the updates: every box
// of every port is updated and logged, the progress lines are dropped and
// counted, and no result line is lost.
TEST(Padstation, AnOutputNobodyReadsHoldsNoBox) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const std::string fifo = dir.path("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  // Long names make the event lines long: the page fills before a result.
  const std::string name = "usb-Example_Serial_Adapter_" + std::string(150, '0') + "-if00-port0-";
  std::vector<Process> boxes;
  std::vector<std::string> args = {"--update", kUpdate, "--boxes", "2", "--plain", "--csv", dir.path("log.csv"),
                                   image};
  for (const std::string port : {"a", "b", "c"}) {
    boxes.push_back(startBox(dir, name + port, {"--boxes", "2"}));
    args.push_back(dir.path(name + port));
  }
  Process station = stationWritingTo(fifo, args);
  for (Process& box : boxes) EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
  const std::string out = readUntilEnd(reader, station, kLimitMs);
  ::close(reader);
  EXPECT_EQ(station.exitCode(kLimitMs), 0) << station.err;
  const auto rows = csvRows(readFile(dir.path("log.csv")));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.size() > 5 && r[5] == "ok"; }), 6);
  EXPECT_EQ(countOf(out, "{\"event\":\"result\","), 6u) << out;
  EXPECT_EQ(countOf(out, "{\"event\":\"end\","), 3u) << out;
  EXPECT_NE(out.find(" display event lines dropped while the output was full\n"), std::string::npos) << out;
  EXPECT_NE(out.find("padstation: 3 ports, 6 boxes: 6 ok, 0 failed, 0 interrupted"), std::string::npos) << out;
}

// The processes a running program has started.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// Waits in the kernel for the end of a process that is not the test's
// child; false when it is still there after `limitMs`.
bool endsWithin(pid_t pid, int limitMs) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, limitMs) == 1;
  ::close(fd);
  return ended;
}

// SIGKILL for the station in the middle of a transfer and of a wait for a
// silent box: both updates end on their own, each port with its settings
// back, and neither goes on to another box.
TEST(Padstation, AKilledStationTakesItsUpdatesWithIt) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process paced = startBox(dir, "tty-paced", {"--line-rate", "57600"});
  OwnPort silent;
  termios before{};
  ASSERT_EQ(tcgetattr(silent.slave, &before), 0);
  Process station({kPadstation, "--update", kUpdate, "--csv", dir.path("log.csv"), image, dir.path("tty-paced"),
                   silent.path});
  ASSERT_TRUE(station.collect("\"event\":\"progress\"", kLimitMs)) << station.out;
  const std::vector<pid_t> updates = childrenOf(station.pid());
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_EQ(kill(station.pid(), SIGKILL), 0);
  EXPECT_EQ(station.exitCode(kLimitMs), 128 + SIGKILL);
  for (const pid_t update : updates)
    if (!endsWithin(update, 20000)) {
      ADD_FAILURE() << "update " << update << " outlived its station";
      kill(update, SIGKILL);
    }
  paced.exitCode(kLimitMs);

  termios after{};
  ASSERT_EQ(tcgetattr(silent.slave, &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// Two first-generation ports; the box on the first falls silent in the
// middle of the hyper bootloader, with its hyper.pad in use. The second
// port's box is updated all the same: each port's update has a working
// directory of its own, under the station's.
TEST(Padstation, FirstGenerationPortsNeverWaitForEachOther) {
  TempDir dir;
  const std::string image = dir.write("image.pad", padload::makePad(std::vector<uint8_t>(20000, 0x5A), 0, 0, 0));
  Process stuck = startBox(dir, "tty-stuck", {"--version", "1.4", "--stream-fault", "silence:4000"});
  Process fine = startBox(dir, "tty-fine", {"--version", "1.4"});
  Process station({"/usr/bin/env", "-C", dir.path(""), kPadstation, "--update", kUpdate, "--boxes", "1", "--csv",
                   dir.path("log.csv"), image, dir.path("tty-stuck"), dir.path("tty-fine")},
                  {"PADLOAD_HYPER_IMAGE=" + std::string(PADLOAD_HYPER_STANDIN)});
  EXPECT_EQ(fine.exitCode(kLimitMs), 0) << fine.err << station.out;
  ASSERT_EQ(kill(station.pid(), SIGINT), 0);
  EXPECT_EQ(station.exitCode(kLimitMs), 130) << station.out << station.err;
  stuck.exitCode(kLimitMs);
  EXPECT_NE(station.out.find("padstation: 2 ports, 2 boxes: 1 ok, 0 failed, 1 interrupted"), std::string::npos)
      << station.out;
  // Not one hyper.pad in the station's directory: one per port, in the
  // port's own (the port's path with '/' as '_').
  std::string own = dir.path("tty-stuck").substr(1);
  std::replace(own.begin(), own.end(), '/', '_');
  EXPECT_FALSE(std::filesystem::exists(dir.path("hyper.pad")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("padstation-ports/" + own)));
}

}  // namespace
}  // namespace padload::test
