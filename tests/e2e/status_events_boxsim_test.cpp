// Status events of the real `update` against boxsim: the lines a watching
// program reads from the descriptor it handed over (or the file it named),
// live, for every box of a loop run; the console the same with and
// without them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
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

constexpr int kLimitMs = 30000;

// A pipe whose write end the next program started inherits (as descriptor
// `number()`); the test reads the other end.
class EventPipe {
public:
  EventPipe() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
    fcntl(read_, F_SETFD, FD_CLOEXEC);
  }
  ~EventPipe() {
    closeWriteEnd();
    ::close(read_);
    if (stalled_ >= 0) ::close(stalled_);
  }
  int number() const { return write_; }
  // After the program started: from now on only it holds the write end
  // (with `keepForStall`, a copy stays for stall() mid-run).
  void closeWriteEnd(bool keepForStall = false) {
    if (write_ >= 0 && keepForStall) stalled_ = fcntl(write_, F_DUPFD_CLOEXEC, 0);
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // The reader stops reading: the pipe is cut to one page and filled up.
  void stall() {
    const int fd = write_ >= 0 ? write_ : stalled_;
    fcntl(fd, F_SETPIPE_SZ, 4096);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(64, ' ');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
  }
  // Reads until `fragment` has come (empty: until the end), within the limit.
  bool readUntil(const std::string& fragment, int limitMs = kLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (fragment.empty() || text.find(fragment) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{read_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) return fragment.empty();
      text.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  std::string text;

private:
  int read_ = -1;
  int write_ = -1;
  int stalled_ = -1;
};

// The line without its times, which vary from run to run.
std::string withoutTimes(const std::string& line) {
  static const std::regex times(R"("(duration_)?ms":\d+,)");
  return std::regex_replace(line, times, "");
}

std::string eventName(const std::string& line) {
  const std::string key = "{\"event\":\"";
  if (!line.starts_with(key)) return "?";
  return line.substr(key.size(), line.find('"', key.size()) - key.size());
}

std::vector<std::string> eventNames(const std::vector<std::string>& lines, bool withProgress) {
  std::vector<std::string> names;
  for (const std::string& l : lines)
    if (withProgress || eventName(l) != "progress") names.push_back(eventName(l));
  return names;
}

std::string writeImage(const TempDir& dir, const std::string& name) {
  const std::string path = dir.path(name);
  const std::vector<uint32_t> sections = {3000, 9000};
  writeFile(path, makePad(makeSectionedPayload(0x180002, sections, 7), 5, 0x10, 0x180002));
  return path;
}

Process startBox(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra) {
  return startBoxOnLink(dir, name, extra, kLimitMs);
}

struct Outcome {
  int code = -1;
  std::string out, err;
  std::vector<std::string> events;
};

// One loop run of two boxes, with or without an event descriptor.
Outcome loopRun(const TempDir& dir, const std::string& image, const std::string& line, bool events) {
  Process box = startBox(dir, line, {"--boxes", "2"});
  EventPipe pipe;
  std::vector<std::string> env = {"PADLOAD_COM1=" + dir.path(line)};
  if (events) env.push_back("PADLOAD_STATUS_FD=" + std::to_string(pipe.number()));
  Process tool({kUpdate, "-l", image}, env);
  pipe.closeWriteEnd();
  tool.type("y\nn\n");
  tool.closeInput();
  Outcome o;
  if (events) {
    EXPECT_TRUE(pipe.readUntil("")) << pipe.text;
  }
  o.code = tool.exitCode(kLimitMs);
  EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
  o.out = tool.out;
  o.err = tool.err;
  o.events = pipe.lines();
  return o;
}

TEST(StatusEventsBoxsim, LoopRunReportsEveryBoxAndLeavesTheConsoleAsItIs) {
  TempDir dir;
  // Quotes, backslashes and control characters in the name travel escaped.
  const std::string image = writeImage(dir, "q\"b\\s\tt\x01.pad");
  const Outcome plain = loopRun(dir, image, "tty-plain", false);
  const Outcome watched = loopRun(dir, image, "tty-watched", true);
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_EQ(watched.out, plain.out);
  EXPECT_EQ(watched.err, plain.err);
  EXPECT_TRUE(plain.events.empty());

  const std::vector<std::string> perBox = {"port", "box", "procedure", "result"};
  std::vector<std::string> expected = {"start"};
  expected.insert(expected.end(), perBox.begin(), perBox.end());
  expected.insert(expected.end(), perBox.begin(), perBox.end());
  expected.push_back("end");
  EXPECT_EQ(eventNames(watched.events, false), expected);
  ASSERT_FALSE(watched.events.empty());
  const std::string escapedPath = dir.path("") + "q\\\"b\\\\s\\tt\\u0001.pad";
  EXPECT_EQ(withoutTimes(watched.events.front()),
            "{\"event\":\"start\",\"box\":1,\"image\":\"" + escapedPath + "\",\"size\":" +
                std::to_string(readFileBytes(image).size()) + ",\"type\":16,\"id\":1572866,\"port\":1,\"device\":\"" +
                dir.path("tty-watched") + "\",\"loop\":true}");
  size_t boxTwo = 0, results = 0;
  for (const std::string& l : watched.events) {
    if (l.find("\"box\":2,") != std::string::npos) ++boxTwo;
    if (eventName(l) == "result") {
      ++results;
      EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l;
    }
    if (eventName(l) == "box") {
      EXPECT_NE(l.find("\"version\":\"24.2\""), std::string::npos) << l;
    }
    if (eventName(l) == "procedure") {
      EXPECT_NE(l.find("\"procedure\":\"Generation12Download\""), std::string::npos) << l;
    }
  }
  EXPECT_EQ(results, 2u);
  EXPECT_GE(boxTwo, 4u);
  EXPECT_NE(watched.events.back().find("\"code\":0"), std::string::npos) << watched.events.back();
}

// The events arrive while the run is going on, not at its end: the box is
// paced, so the first progress event is read long before the result.
// The same lines also go to a file named by the environment, after what
// it held already.
TEST(StatusEventsBoxsim, FailedBoxIsNamedLiveOnTheDescriptorAndInTheFile) {
  TempDir dir;
  const std::string image = writeImage(dir, "image.pad");
  Process box = startBox(dir, "tty", {"--error-instead-of", "finished", "--line-rate", "115200"});
  const std::string file = dir.path("events.jsonl");
  writeFile(file, std::string("{\"earlier\":true}\n"));
  EventPipe pipe;
  Process tool({kUpdate, image}, {"PADLOAD_COM1=" + dir.path("tty"),
                                  "PADLOAD_STATUS_FD=" + std::to_string(pipe.number()),
                                  "PADLOAD_STATUS_FILE=" + file});
  pipe.closeWriteEnd();
  ASSERT_TRUE(pipe.readUntil("\"event\":\"progress\"")) << pipe.text;
  EXPECT_EQ(pipe.text.find("\"event\":\"result\""), std::string::npos);
  EXPECT_TRUE(tool.running());
  EXPECT_TRUE(pipe.readUntil(""));
  EXPECT_EQ(tool.exitCode(kLimitMs), 1);
  box.exitCode(kLimitMs);

  const std::vector<std::string> lines = pipe.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(withoutTimes(lines[lines.size() - 2]),
            "{\"event\":\"result\",\"box\":1,\"ok\":false,\"message\":13,\"text\":\"WaitFor error  536870919\","
            "\"explanation\":\"padload: the box reported an error\","
            "\"box_words\":\"ERROR: flash programming failed\"}");
  EXPECT_EQ(withoutTimes(lines.back()), "{\"event\":\"end\",\"box\":1,\"code\":1}");
  EXPECT_EQ(readFile(file), "{\"earlier\":true}\n" + pipe.text);
}

TEST(StatusEventsBoxsim, DestinationThatCannotBeUsedIsNamedAndTheRunGoesOn) {
  TempDir dir;
  const struct {
    std::string variable, value, line;
  } cases[] = {
      {"PADLOAD_STATUS_FD", "7x",
       "padload: PADLOAD_STATUS_FD=7x: not a descriptor number; no status events are written there\n"},
      {"PADLOAD_STATUS_FD", "999",
       "padload: PADLOAD_STATUS_FD=999: Bad file descriptor; no status events are written there\n"},
      {"PADLOAD_STATUS_FILE", dir.path("missing/events.jsonl"),
       "padload: PADLOAD_STATUS_FILE=" + dir.path("missing/events.jsonl") +
           ": No such file or directory; no status events are written there\n"},
  };
  for (const auto& c : cases) {
    Process tool({kUpdate, dir.path("absent.pad")}, {c.variable + "=" + c.value});
    EXPECT_EQ(tool.exitCode(kLimitMs), 1);
    EXPECT_TRUE(tool.err.starts_with(c.line)) << tool.err;
    EXPECT_NE(tool.out.find("Checking file ... failed. Abort!"), std::string::npos) << tool.out;
  }
}

// Ctrl-C while the tool waits for a silent box: the handler leaves the end
// event with the signal's status behind.
TEST(StatusEventsBoxsim, InterruptedRunEndsWithItsStatus) {
  TempDir dir;
  const std::string image = writeImage(dir, "image.pad");
  Process box = startBox(dir, "tty", {"--silent-after-keyword"});
  EventPipe pipe;
  Process tool({kUpdate, image}, {"PADLOAD_COM1=" + dir.path("tty"),
                                  "PADLOAD_STATUS_FD=" + std::to_string(pipe.number())});
  pipe.closeWriteEnd();
  ASSERT_TRUE(pipe.readUntil("\"event\":\"port\"")) << pipe.text;
  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  EXPECT_EQ(tool.exitCode(kLimitMs), 130);
  EXPECT_TRUE(pipe.readUntil(""));
  EXPECT_EQ(pipe.lines().back(), "{\"event\":\"end\",\"box\":1,\"code\":130,\"interrupted\":true}");
  kill(box.pid(), SIGTERM);
  box.exitCode(kLimitMs);
}

// A reader that does not read holds nothing up: a pipe full from the start,
// and one whose reader stops at the first progress event. The transfer is
// paced as on a real line; each run takes about as long as the same run
// without events (the bound is relative and generous: the machine may be
// busy), and the operator is told how many events were lost.
TEST(StatusEventsBoxsim, StalledReaderNeverHoldsTheTransfer) {
  TempDir dir;
  const std::string image = dir.path("image.pad");
  const std::vector<uint32_t> sections = {3000, 30000};
  writeFile(image, makePad(makeSectionedPayload(0x180002, sections, 7), 5, 0x10, 0x180002));
  enum class Reader { None, StalledFromStart, StopsMidTransfer };
  struct Timed {
    int code = -1;
    long long ms = 0;
    std::string out, err;
  };
  const auto run = [&](const std::string& line, Reader reader) {
    Process box = startBox(dir, line, {"--line-rate", "115200"});
    EventPipe pipe;
    std::vector<std::string> env = {"PADLOAD_COM1=" + dir.path(line)};
    if (reader != Reader::None) env.push_back("PADLOAD_STATUS_FD=" + std::to_string(pipe.number()));
    if (reader == Reader::StalledFromStart) pipe.stall();
    const auto start = std::chrono::steady_clock::now();
    Process tool({kUpdate, image}, env);
    pipe.closeWriteEnd(reader == Reader::StopsMidTransfer);
    if (reader == Reader::StopsMidTransfer) {
      EXPECT_TRUE(pipe.readUntil("\"event\":\"progress\"")) << pipe.text;
      pipe.stall();
    }
    Timed t;
    t.code = tool.exitCode(kLimitMs);
    t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
    t.out = tool.out;
    t.err = tool.err;
    return t;
  };
  const Timed plain = run("tty-plain", Reader::None);
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::regex lost("padload: PADLOAD_STATUS_FD=\\d+: the reader did not keep up; \\d+ status events were lost\n");
  for (const Reader reader : {Reader::StalledFromStart, Reader::StopsMidTransfer}) {
    const Timed stalled = run(reader == Reader::StalledFromStart ? "tty-stalled" : "tty-stops", reader);
    EXPECT_EQ(stalled.code, 0) << stalled.err;
    EXPECT_LT(stalled.ms, plain.ms * 2 + 3000) << "without events: " << plain.ms << " ms";
    EXPECT_EQ(stalled.out, plain.out);
    EXPECT_TRUE(stalled.err.starts_with(plain.err)) << stalled.err;
    EXPECT_TRUE(std::regex_match(stalled.err.substr(plain.err.size()), lost)) << stalled.err;
  }
}

// Ctrl-C mid-transfer while the reader has stopped: the handler does not
// wait for the reader, so the run ends at once with its status and the
// line's settings are back as the tool found them.
TEST(StatusEventsBoxsim, InterruptWithAStalledReaderRestoresThePort) {
  TempDir dir;
  const std::string image = dir.path("image.pad");
  const std::vector<uint32_t> sections = {3000, 30000};
  writeFile(image, makePad(makeSectionedPayload(0x180002, sections, 7), 5, 0x10, 0x180002));
  Process box = startBox(dir, "tty", {"--line-rate", "115200"});
  // The test's own hold on the device, to read its settings afterwards.
  const int device = ::open(dir.path("tty").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(device, &before), 0);
  EventPipe pipe;
  Process tool({kUpdate, image}, {"PADLOAD_COM1=" + dir.path("tty"),
                                  "PADLOAD_STATUS_FD=" + std::to_string(pipe.number())});
  pipe.closeWriteEnd(true);
  ASSERT_TRUE(pipe.readUntil("\"event\":\"progress\"")) << pipe.text;
  pipe.stall();
  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  EXPECT_EQ(tool.exitCode(kLimitMs), 130) << tool.err;
  EXPECT_TRUE(tool.err.ends_with("padload: update interrupted; the box may need its update again\n")) << tool.err;
  termios after{};
  ASSERT_EQ(tcgetattr(device, &after), 0);
  ::close(device);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  kill(box.pid(), SIGTERM);
  box.exitCode(kLimitMs);
}

// A FIFO named as the events' file with nobody reading it is not waited
// for; a file that refuses its events (a full disk) is named once.
TEST(StatusEventsBoxsim, FifoWithoutReaderAndFullDiskAreNamedOnceAndTheRunGoesOn) {
  TempDir dir;
  const std::string image = writeImage(dir, "image.pad");
  const std::string fifo = dir.path("events.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string file, line;
  } cases[] = {
      {fifo, "padload: PADLOAD_STATUS_FILE=" + fifo + ": a FIFO nobody reads; no status events are written there\n"},
      {"/dev/full", "padload: PADLOAD_STATUS_FILE=/dev/full: No space left on device; no status events are written "
                    "there\n"},
  };
  for (const auto& c : cases) {
    const std::string line = "tty" + std::to_string(&c - cases);
    Process box = startBox(dir, line, {});
    Process tool({kUpdate, image}, {"PADLOAD_COM1=" + dir.path(line), "PADLOAD_STATUS_FILE=" + c.file});
    EXPECT_EQ(tool.exitCode(kLimitMs), 0) << tool.err;
    EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
    EXPECT_EQ(tool.err, c.line);
  }
}

}  // namespace
}  // namespace padload::test
