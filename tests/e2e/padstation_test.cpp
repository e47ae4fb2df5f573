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
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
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

// padstation in the test's directory (where each port's working directory
// goes), with `args`.
Process startStation(const TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir.path(""), kPadstation};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process(argv, env);
}

// The same with its standard output sent to `path` (a FIFO, a terminal)
// instead of the test's pipe.
Process stationWritingTo(const TempDir& dir, const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$STATION_DIR\" && exec \"$0\" \"$@\" >\"$STATION_OUT\"",
                                   kPadstation};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process(argv, {"STATION_DIR=" + dir.path(""), "STATION_OUT=" + path});
}

// Reads `fd` (non-blocking) into `text` until `until` is there, or when
// `until` is empty, until `station` has ended and nothing is left.
bool readUntil(int fd, Process& station, std::string& text, const std::string& until, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (bool ended = false;;) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    if (until.empty() ? ended : text.find(until) != std::string::npos) return true;
    ended = !station.running();
    if (std::chrono::steady_clock::now() > end || (ended && !until.empty())) {
      ADD_FAILURE() << "padstation: no \"" << until << "\" within " << limitMs << " ms";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 200);
  }
}

std::string readUntilEnd(int fd, Process& station, int limitMs) {
  std::string text;
  readUntil(fd, station, text, "", limitMs);
  return text;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three ports, two boxes each; the second port's first box reports an
// error and, with --stop-on-failure, ends that port's run. The others
// deliver both boxes intact; the log has every box, the failure with its
// message; the third port is named by a COM number.
TEST(Padstation, OneFailingBoxDoesNotStopTheOthersAndTheLogRecordsIt) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process a = startBox(dir, "tty-a", {"--boxes", "2"});
  Process b = startBox(dir, "tty-b", {"--boxes", "2", "--error-instead-of", "finished"});
  Process c = startBox(dir, "tty-c", {"--boxes", "2"});
  const std::string csv = dir.path("log.csv");
  Process station = startStation(dir,
                                 {"--update", kUpdate, "--boxes", "2", "--stop-on-failure", "--csv", csv, "--logs",
                                  dir.path(""), "--traces",
                                  dir.path(""), image, dir.path("tty-a"), dir.path("tty-b"), "COM3"},
                                 {"PADLOAD_COM3=" + dir.path("tty-c")});
  EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
  EXPECT_EQ(a.exitCode(kLimitMs), 0) << a.err;
  EXPECT_EQ(c.exitCode(kLimitMs), 0) << c.err;
  b.exitCode(kLimitMs);

  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 6u) << readFile(csv);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "port", "device", "bootloader", "image", "result", "seconds",
                                               "message", "updated_as", "trace"}));
  int ok = 0;
  std::set<std::string> traces;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 10u);
    // Every box has a trace of its own, named in its row.
    EXPECT_TRUE(readFile(rows[i][9]).starts_with("padload-trace 1\n")) << rows[i][9];
    EXPECT_TRUE(traces.insert(rows[i][9]).second) << rows[i][9];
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
    EXPECT_EQ(rows[i][7], "13: WaitFor error  536870919 | padload: the box reported an error | box: ERROR: flash "
                          "programming failed");
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                          [](const std::string& t) { return t.ends_with("/padstation-COM3-2.trace"); }),
            1);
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
  // Each port's working directory went with its run: nothing was left in it.
  EXPECT_FALSE(std::filesystem::exists(dir.path("padstation-ports")));
}

// A box that refuses the image or reports an error in its own words: the
// result event and the log's row carry them beside the message and the
// explanation.
TEST(Padstation, TheBoxsOwnWordsReachTheResultAndTheLog) {
  const std::vector<uint32_t> sections = {3000, 9000};
  const struct {
    const char* name;
    std::vector<std::string> box;
    std::vector<uint8_t> image;
    std::string words;
    std::string message;  // the log's message ends with it
  } cases[] = {
      {"5.1 refuses the image", {"--version", "5.1", "--final-text", "3"},
       makePad(makeSectionedPayload(0x50001, sections, 5), 5, 0x04, 0x50001),
       "Header CRC check failed! Please try again", "box: Header CRC check failed! Please try again"},
      {"24.2 fails to program", {"--error-instead-of", "finished"},
       makePad(makeSectionedPayload(0x180002, sections, 5), 5, 0x10, 0x180002), "ERROR: flash programming failed",
       "13: WaitFor error  536870919 | padload: the box reported an error | box: ERROR: flash programming failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.path("image.pad");
    writeFile(image, c.image);
    Process box = startBox(dir, "tty", c.box);
    const std::string csv = dir.path("log.csv");
    Process station({kPadstation, "--update", kUpdate, "--boxes", "1", "--csv", csv, "--record", dir.path("record.db"),
                     "--logs", dir.path(""), image, dir.path("tty")});
    EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
    box.exitCode(kLimitMs);

    EXPECT_NE(station.out.find("\"box_words\":\"" + c.words + "\""), std::string::npos) << station.out;
    const auto rows = csvRows(readFile(csv));
    ASSERT_EQ(rows.size(), 2u) << readFile(csv);
    ASSERT_EQ(rows[1].size(), 10u);
    EXPECT_EQ(rows[1][5], "failed");
    EXPECT_TRUE(rows[1][7].ends_with(c.message)) << rows[1][7];
  }
}

// A COM number whose variable names a missing device: the tool's words in
// that port's log name the operator's variable, not the COM1 the station
// runs the tool on.
TEST(Padstation, MissingDeviceIsNamedByTheVariableOfItsPort) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const std::string missing = dir.path("ttyUSB7");
  Process station({kPadstation, "--update", kUpdate, "--csv", dir.path("log.csv"), "--record", dir.path("record.db"),
                   "--logs", dir.path(""), image, "COM3"},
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
    EXPECT_EQ(tcgetattr(slave, &found), 0);
  }
  // The settings are back as the port had them when the test began.
  void expectAsFound() const {
    termios now{};
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_cflag, found.c_cflag);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    EXPECT_EQ(now.c_iflag, found.c_iflag);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&found));
  }
  ~OwnPort() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
  termios found{};
};

// Ctrl-C in the middle: one box transferring (paced), one silent. Every
// update ends with 130, each port has its settings back, the log has both
// boxes as interrupted, and the station ends with 130 too.
TEST(Padstation, CtrlCEndsEveryRunAndGivesEveryPortBack) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process paced = startBox(dir, "tty-paced", {"--line-rate", "57600"});
  OwnPort silent;
  const std::string csv = dir.path("log.csv");
  Process station = startStation(dir, {"--update", kUpdate, "--csv", csv, image, dir.path("tty-paced"), silent.path});
  ASSERT_TRUE(station.collect("\"event\":\"progress\"", kLimitMs)) << station.out;
  ASSERT_EQ(kill(station.pid(), SIGINT), 0);
  EXPECT_EQ(station.exitCode(kLimitMs), 130) << station.out << station.err;
  paced.exitCode(kLimitMs);

  silent.expectAsFound();
  EXPECT_NE(station.out.find("padstation: 2 ports, 2 boxes: 0 ok, 0 failed, 2 interrupted"), std::string::npos)
      << station.out;
  EXPECT_NE(station.out.find("(update status 130)"), std::string::npos);
  EXPECT_EQ(station.out.find("(update status 0)"), std::string::npos);
  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 3u) << readFile(csv);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][5], "interrupted");
}

// A FIFO of one page (4096 bytes) that the test holds open and nobody
// reads: the station's standard output for a pager left on its first page.
struct UnreadFifo {
  explicit UnreadFifo(const std::string& where) : path(where) {
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
    reader = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 || fcntl(reader, F_SETPIPE_SZ, 4096) < 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
  }
  ~UnreadFifo() { ::close(reader); }
  std::string path;
  int reader = -1;
};

// A pager nobody reads: the station's output is a pipe of one page that
// nobody empties. Its poll loop goes on answering the updates: every box
// of every port is updated and logged, the progress lines are dropped and
// counted, and no result line is lost.
TEST(Padstation, AnOutputNobodyReadsHoldsNoBox) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const UnreadFifo pager(dir.path("out.fifo"));
  const std::string& fifo = pager.path;
  // Long names make the event lines long: the page fills before a result.
  const std::string name = "usb-Example_Serial_Adapter_" + std::string(150, '0') + "-if00-port0-";
  std::vector<Process> boxes;
  std::vector<std::string> args = {"--update", kUpdate, "--boxes", "2", "--plain", "--csv", dir.path("log.csv"),
                                   image};
  for (const std::string port : {"a", "b", "c"}) {
    boxes.push_back(startBox(dir, name + port, {"--boxes", "2"}));
    args.push_back(dir.path(name + port));
  }
  Process station = stationWritingTo(dir, fifo, args);
  for (Process& box : boxes) EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
  const std::string out = readUntilEnd(pager.reader, station, kLimitMs);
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

// Started under nohup, SIGHUP ignored from the start: a hang-up of the
// session in the middle of the transfers (SIGHUP to the station and to
// every update) ends nothing, and every box is updated.
TEST(Padstation, ASignalIgnoredAtStartStaysIgnoredByEveryUpdate) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process a = startBox(dir, "tty-a", {"--line-rate", "57600"});
  Process b = startBox(dir, "tty-b", {"--line-rate", "57600"});
  const std::string csv = dir.path("log.csv");
  Process station({"/bin/sh", "-c", "trap '' HUP; cd \"$STATION_DIR\" && exec \"$0\" \"$@\"", kPadstation, "--update",
                   kUpdate, "--boxes", "1", "--plain", "--csv", csv, image, dir.path("tty-a"), dir.path("tty-b")},
                  {"STATION_DIR=" + dir.path("")});
  ASSERT_TRUE(station.collect("\"event\":\"progress\"", kLimitMs)) << station.out << station.err;
  const std::vector<pid_t> updates = childrenOf(station.pid());
  EXPECT_EQ(updates.size(), 2u);
  ASSERT_EQ(kill(station.pid(), SIGHUP), 0);
  for (const pid_t update : updates) kill(update, SIGHUP);
  EXPECT_EQ(station.exitCode(kLimitMs), 0) << station.out << station.err;
  EXPECT_EQ(a.exitCode(kLimitMs), 0) << a.err;
  EXPECT_EQ(b.exitCode(kLimitMs), 0) << b.err;
  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 3u) << readFile(csv);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][5], "ok") << rows[i][7];
}

// A --logs or --traces folder the station cannot write into is refused
// before anything starts, with its reason, as a log that cannot be opened
// is: no box runs without its trace or its console.
TEST(Padstation, AFolderThatCannotBeUsedIsRefusedAtStart) {
  TempDir dir;
  const std::string image = writeImage(dir);
  OwnPort port;
  const std::string csv = dir.path("log.csv");
  const struct {
    std::string option, value, reason;
  } cases[] = {
      {"--traces", dir.path("missing"), "No such file or directory"},
      {"--logs", dir.path("missing"), "No such file or directory"},
      {"--traces", image, "Not a directory"},
  };
  for (const auto& c : cases) {
    Process station = startStation(dir, {"--update", kUpdate, "--csv", csv, c.option, c.value, image, port.path});
    EXPECT_EQ(station.exitCode(kLimitMs), 2) << c.option << " " << c.value;
    EXPECT_EQ(station.err, "padstation: " + c.option + " " + c.value + ": " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(csv));
  }
}

// Two starts of the station with the same trace folder: each box's trace
// is its own file, named in its row; the second start overwrites nothing
// of the first.
TEST(Padstation, TracesOfEveryStartAreKept) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const std::string csv = dir.path("log.csv");
  std::string firstTrace;
  for (int start = 0; start < 2; ++start) {
    Process box = startBox(dir, "tty-a", {});
    Process station = startStation(dir, {"--update", kUpdate, "--boxes", "1", "--csv", csv, "--traces", dir.path(""),
                                         image, dir.path("tty-a")});
    EXPECT_EQ(station.exitCode(kLimitMs), 0) << station.out << station.err;
    EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
    if (start == 0) firstTrace = readFile(csvRows(readFile(csv)).back().back());
  }
  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 3u) << readFile(csv);
  EXPECT_NE(rows[1][9], rows[2][9]);
  EXPECT_TRUE(firstTrace.starts_with("padload-trace 1\n")) << rows[1][9];
  EXPECT_EQ(readFile(rows[1][9]), firstTrace);
  EXPECT_TRUE(readFile(rows[2][9]).starts_with("padload-trace 1\n")) << rows[2][9];
}

// Standard output a full pipe nobody reads, from the start: once every
// port is done the station ends all the same, after a bounded wait, and
// says on standard error what it could not deliver; its status is the
// boxes' (0), or after Ctrl-C 130.
TEST(Padstation, AnOutputNobodyReadsDoesNotKeepTheStationAlive) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const UnreadFifo pager(dir.path("out.fifo"));
  const std::string& fifo = pager.path;
  const std::string page(4096, '.');
  while (::write(pager.reader, page.data(), page.size()) > 0) {
  }
  {
    SCOPED_TRACE("every box done");
    Process box = startBox(dir, "tty-a", {});
    Process station = stationWritingTo(
        dir, fifo, {"--update", kUpdate, "--boxes", "1", "--csv", dir.path("log.csv"), image, dir.path("tty-a")});
    EXPECT_EQ(station.exitCode(kLimitMs), 0) << station.err;
    EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
    EXPECT_NE(station.err.find("were not delivered to standard output"), std::string::npos) << station.err;
    EXPECT_EQ(csvRows(readFile(dir.path("log.csv"))).size(), 2u);
  }
  {
    SCOPED_TRACE("Ctrl-C");
    OwnPort silent;
    Process station =
        stationWritingTo(dir, fifo, {"--update", kUpdate, "--csv", dir.path("log2.csv"), image, silent.path});
    // Its update is there: the signal reaches it through the station.
    while (childrenOf(station.pid()).empty() && station.running()) poll(nullptr, 0, 20);
    ASSERT_EQ(kill(station.pid(), SIGINT), 0);
    EXPECT_EQ(station.exitCode(kLimitMs), 130) << station.err;
    EXPECT_NE(station.err.find("were not delivered to standard output"), std::string::npos) << station.err;
  }
}

// A failed box does not end its port: the port's run starts again for the
// next box, each box has its row and its own trace; with
// --stop-on-failure the failed box is the port's last.
TEST(Padstation, APortGoesOnAfterAFailedBox) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "--stop-on-failure" : "going on");
    TempDir dir;
    const std::string image = writeImage(dir);
    Process box = startBox(dir, "tty-a", {"--boxes", "3", "--fault-boxes", "2", "--error-instead-of", "finished"});
    const std::string csv = dir.path("log.csv");
    std::vector<std::string> args = {"--update", kUpdate, "--boxes", "3", "--csv", csv, "--traces", dir.path("")};
    if (stop) args.push_back("--stop-on-failure");
    args.insert(args.end(), {image, dir.path("tty-a")});
    Process station = startStation(dir, args);
    EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
    if (stop) kill(box.pid(), SIGTERM);  // its third box waits for a tool that never comes
    box.exitCode(kLimitMs);

    const auto rows = csvRows(readFile(csv));
    std::vector<std::string> results;
    std::set<std::string> traces;
    for (size_t i = 1; i < rows.size(); ++i) {
      results.push_back(rows[i][5]);
      EXPECT_TRUE(readFile(rows[i][9]).starts_with("padload-trace 1\n")) << rows[i][9];
      EXPECT_TRUE(traces.insert(rows[i][9]).second) << rows[i][9];
    }
    if (stop) {
      EXPECT_EQ(results, (std::vector<std::string>{"ok", "failed"}));
    } else {
      EXPECT_EQ(results, (std::vector<std::string>{"ok", "failed", "ok"}));
      EXPECT_TRUE(rows.back()[9].ends_with("_tty-a-run2-1.trace")) << rows.back()[9];
      EXPECT_NE(station.out.find("padstation: 1 ports, 3 boxes: 2 ok, 1 failed, 0 interrupted"), std::string::npos)
          << station.out;
    }
  }
}

// The port's device goes away in the middle of a box (its link removed,
// the update with it): the port waits for it instead of failing box after
// box. Another device under the name is not used; the same one back, the
// port goes on with its next box.
TEST(Padstation, APortWaitsForItsDeviceToComeBack) {
  TempDir dir;
  const std::string image = writeImage(dir);
  // Not quiet: it says when its first box has fallen silent.
  Process box = startBoxsim(dir.path("box-a"), dir.path("box-a.out"), 60,
                            {"--boxes", "2", "--fault-boxes", "1", "--silent-after-keyword"}, kLimitMs);
  OwnPort other;
  const std::string port = dir.path("port");
  std::filesystem::create_symlink(dir.path("box-a"), port);
  const std::string csv = dir.path("log.csv");
  Process station = startStation(dir, {"--update", kUpdate, "--boxes", "2", "--plain", "--csv", csv, image, port});
  ASSERT_TRUE(box.collectErr("staying silent as asked", kLimitMs)) << box.err;
  const std::vector<pid_t> updates = childrenOf(station.pid());
  ASSERT_EQ(updates.size(), 1u);
  std::filesystem::remove(port);
  ASSERT_EQ(kill(updates[0], SIGKILL), 0);
  ASSERT_TRUE(station.collect(port + ": waiting for " + port, kLimitMs)) << station.out << station.err;

  std::filesystem::create_symlink(other.path, port);
  ASSERT_TRUE(station.collectErr("not used; waiting for that one", kLimitMs)) << station.out << station.err;
  std::filesystem::remove(port);
  std::filesystem::create_symlink(dir.path("box-a"), port);
  EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
  box.exitCode(kLimitMs);

  other.expectAsFound();
  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 3u) << readFile(csv);
  EXPECT_EQ(rows[1][5], "failed");
  EXPECT_EQ(rows[2][5], "ok");
  EXPECT_NE(station.err.find(port + " is gone; waiting for it to come back"), std::string::npos) << station.err;
  EXPECT_NE(station.err.find(port + " is back"), std::string::npos) << station.err;
  EXPECT_EQ(countOf(station.out, "{\"event\":\"start\","), 2u) << station.out;
}

// SIGKILL for the station in the middle of a transfer and of a wait for a
// silent box: both updates end on their own, each port with its settings
// back, and neither goes on to another box.
TEST(Padstation, AKilledStationTakesItsUpdatesWithIt) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process paced = startBox(dir, "tty-paced", {"--line-rate", "57600"});
  OwnPort silent;
  Process station = startStation(
      dir, {"--update", kUpdate, "--csv", dir.path("log.csv"), image, dir.path("tty-paced"), silent.path});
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

  silent.expectAsFound();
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
  Process station = startStation(dir,
                                 {"--update", kUpdate, "--boxes", "1", "--csv", dir.path("log.csv"), image,
                                  dir.path("tty-stuck"), dir.path("tty-fine")},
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

// What a terminal of `columns` does with the display's output: lines wrap
// at its width, ESC[nA moves up, other escape sequences move nothing.
struct Screen {
  int columns;
  int row = 0, column = 0;
  int lowestRow = 0, widest = 0;

  void play(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
        size_t end = i + 2;
        while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        if (end < text.size() && text[end] == 'A')
          row -= std::max(1, std::atoi(text.substr(i + 2, end - i - 2).c_str()));
        i = end;
      } else if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        ++row;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        if (column == columns) {
          column = 0;
          ++row;
        }
        widest = std::max(widest, ++column);
      }
      lowestRow = std::max(lowestRow, row);
    }
  }
};

// The live display on an 80-column terminal, with by-id names longer than
// the terminal: the block of lines stays one row per port (nothing wraps,
// nothing scrolls), each port's line keeps the end of its name and its
// state; after the terminal is made 50 columns wide, the lines are cut to
// that.
TEST(Padstation, TheLiveDisplayFitsTheTerminal) {
  TempDir dir;
  const std::string image = writeImage(dir);
  const std::string name = "usb-Example_Serial_Adapter_Long_Product_Name_0123456789ABCDEF-if00-port";
  std::vector<Process> boxes;
  std::vector<std::string> args = {"--update", kUpdate, "--boxes", "1", "--csv", dir.path("log.csv"), image};
  for (const std::string port : {"0", "1"}) {
    boxes.push_back(startBox(dir, name + port, {"--line-rate", "19200"}));
    args.push_back(dir.path(name + port));
  }
  int master = -1, slave = -1;
  char tty[128] = {};
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(openpty(&master, &slave, tty, nullptr, &size), 0);
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
  Process station = stationWritingTo(dir, tty, args);
  std::string out;
  ASSERT_TRUE(readUntil(master, station, out, "transfer ", kLimitMs));
  const size_t resized = out.size();
  size.ws_col = 50;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  ASSERT_EQ(kill(station.pid(), SIGWINCH), 0);
  readUntil(master, station, out, "", kLimitMs);
  ::close(master);
  ::close(slave);
  EXPECT_EQ(station.exitCode(kLimitMs), 0) << station.err << out;
  for (Process& box : boxes) EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;

  const size_t summary = out.find("padstation: 2 ports");
  ASSERT_NE(summary, std::string::npos) << out;
  Screen before{80};
  before.play(out.substr(0, resized));
  EXPECT_LE(before.widest, 79) << out.substr(0, resized);
  EXPECT_LE(before.lowestRow, 2) << out.substr(0, resized);
  EXPECT_NE(out.find("00-port0  box 1"), std::string::npos) << out;
  // The last redraw, after the resize.
  const std::string last = out.substr(out.rfind("\x1b[2A", summary), summary - out.rfind("\x1b[2A", summary));
  Screen after{50};
  after.play(last);
  EXPECT_LE(after.widest, 49) << last;
  EXPECT_EQ(after.row, 0) << last;
  EXPECT_NE(last.find("-port1  box 1    ended, status 0"), std::string::npos) << last;
}

// The log on a full device: every box is updated all the same, each row
// that could not be written is reported at once, the summary says how many
// and the station's status says it failed.
TEST(Padstation, ALogThatCannotBeWrittenIsReported) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process box = startBox(dir, "tty-a", {"--boxes", "2"});
  Process station =
      startStation(dir, {"--update", kUpdate, "--boxes", "2", "--csv", "/dev/full", image, dir.path("tty-a")});
  EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
  EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
  EXPECT_EQ(station.err, "padstation: /dev/full: the header was not written: No space left on device\n"
                         "padstation: /dev/full: the row of " + dir.path("tty-a") +
                             "'s box (ok) was not written: No space left on device\n"
                             "padstation: /dev/full: the row of " + dir.path("tty-a") +
                             "'s box (ok) was not written: No space left on device\n");
  EXPECT_NE(station.out.find("padstation: 1 ports, 2 boxes: 2 ok, 0 failed, 0 interrupted\n"), std::string::npos);
  EXPECT_NE(station.out.find("padstation: log /dev/full is incomplete: 2 of 2 rows not written, nor its header\n"),
            std::string::npos)
      << station.out;
}

// An empty bootloader announces ffff.ffff and is updated as the image's
// version: the log has both, the display the one it announced.
TEST(Padstation, TheLogKeepsWhatTheBoxAnnounced) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process box = startBox(dir, "tty-a", {"--version", "ffff.ffff"});
  const std::string csv = dir.path("log.csv");
  Process station = startStation(dir, {"--update", kUpdate, "--boxes", "1", "--csv", csv, image, dir.path("tty-a")});
  EXPECT_EQ(station.exitCode(kLimitMs), 0) << station.out << station.err;
  EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
  const auto rows = csvRows(readFile(csv));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[1].size(), 10u);
  EXPECT_EQ(rows[1][3], "ffff.ffff");
  EXPECT_EQ(rows[1][5], "ok");
  EXPECT_EQ(rows[1][8], "24.2");
  EXPECT_NE(station.out.find("\"event\":\"box\",\"box\":1,"), std::string::npos);
  EXPECT_NE(station.out.find("\"version\":\"24.2\",\"announced\":\"ffff.ffff\"}"), std::string::npos) << station.out;
}

}  // namespace
}  // namespace padload::test
