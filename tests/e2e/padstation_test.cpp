// padstation against several boxsims at once: every port gets its boxes,
// a failing box ends only its own port's run and is in the log, and
// Ctrl-C ends every run with its port given back as it was found.

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
                                               "message"}));
  int ok = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 8u);
    EXPECT_EQ(rows[i][3], "24.2");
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

// A COM number whose variable names a missing device: the tool's words in
// that port's log name the operator's variable, not the COM1 the station
// runs the tool on.
TEST(Padstation, MissingDeviceIsNamedByTheVariableOfItsPort) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const std::string missing = dir.path("ttyUSB7");
  Process station({kPadstation, "--update", kUpdate, "--csv", dir.path("log.csv"), "--logs", dir.path(""), image, "COM3"},
                  {"PADLOAD_COM3=" + missing});
  EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
  const std::string log = readFile(dir.path("padstation-COM3.log"));
  EXPECT_NE(log.find("(PADLOAD_COM3 is set to " + missing + ", and that device is missing"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("PADLOAD_COM1"), std::string::npos) << log;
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

}  // namespace
}  // namespace padload::test
