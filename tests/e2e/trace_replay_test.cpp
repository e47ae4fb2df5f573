// Wire traces end to end: every run of the corpus (tests/traces) replayed
// against the current build's tool, copies of a corpus trace changed so
// that the replay must fail at a known place, and the recording itself
// neither changing the console nor waiting for its file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

namespace {

using padload::test::kBinaryDir;
using padload::test::kBoxsim;
using padload::test::kPadtool;
using padload::test::kUpdate;
using padload::test::Process;
using padload::test::readFile;
using padload::test::TempDir;
using padload::test::writeFile;

const std::string kTraces = std::string(PADLOAD_SOURCE_DIR) + "/tests/traces/";
const std::string kHyperEnv = "PADLOAD_HYPER_IMAGE=" PADLOAD_HYPER_STANDIN;
constexpr int kRunLimitMs = 120000;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string trim(const std::string& text) {
  const size_t from = text.find_first_not_of(' ');
  const size_t to = text.find_last_not_of(' ');
  return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// A row of tests/traces/corpus.txt: the run's name, and the tool with its
// options (the image is NAME.pad next to the trace).
struct CorpusRun {
  std::string name;
  std::vector<std::string> tool;
};
void PrintTo(const CorpusRun& run, std::ostream* os) { *os << run.name; }

std::vector<CorpusRun> corpus() {
  std::vector<CorpusRun> runs;
  std::istringstream in(readFile(kTraces + "corpus.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> columns;
    for (size_t from = 0;;) {
      const size_t bar = line.find('|', from);
      columns.push_back(trim(line.substr(from, bar - from)));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    if (columns.size() == 4) runs.push_back({columns[0], words(columns[2])});
  }
  return runs;
}

struct Replay {
  int code = -1;
  std::string out, err;
};

// Lets a started run end (nothing on its input) and keeps what it said.
Replay finished(Process& p) {
  p.closeInput();
  Replay r;
  r.code = p.exitCode(kRunLimitMs);
  r.out = p.out;
  r.err = p.err;
  return r;
}

// boxsim replaying `trace` against the tool run as the corpus row says,
// in `dir` (where the image is).
Replay replay(const std::string& trace, const CorpusRun& run, const std::string& dir) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, kBoxsim, "--quiet", "--timeout", "100",
                                   "--replay", trace, "--", kBinaryDir + "/" + run.tool[0]};
  argv.insert(argv.end(), run.tool.begin() + 1, run.tool.end());
  argv.push_back(kTraces + run.name + ".pad");
  Process p(argv, {kHyperEnv});
  return finished(p);
}

class TraceCorpus : public ::testing::TestWithParam<CorpusRun> {};

TEST_P(TraceCorpus, ReplaysToAMatch) {
  const CorpusRun& run = GetParam();
  TempDir dir;
  const Replay r = replay(kTraces + run.name + ".trace", run, dir.path(""));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("boxsim: replay matched: "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Corpus, TraceCorpus, ::testing::ValuesIn(corpus()),
                         [](const ::testing::TestParamInfo<CorpusRun>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A corpus trace as lines, to be changed and written to a copy.
std::vector<std::string> traceLines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(kTraces + name + ".trace"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line from `from` whose record is of `kind`
// ('>' or '<') and, when given, begins with `bytes`.
size_t findRecord(const std::vector<std::string>& lines, size_t from, const std::string& kind,
                  const std::string& bytes = "") {
  for (size_t i = from; i < lines.size(); ++i) {
    const auto w = words(lines[i]);
    if (w.size() > 2 && w[1] == kind && lines[i].find(kind + " " + bytes) != std::string::npos) return i;
  }
  ADD_FAILURE() << "no " << kind << " " << bytes << " record from line " << from + 1;
  return lines.size();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines of one record: the first at `at` and those after it with the
// same time and kind.
size_t recordLength(const std::vector<std::string>& lines, size_t at) {
  const auto first = words(lines[at]);
  size_t n = 1;
  while (at + n < lines.size()) {
    const auto w = words(lines[at + n]);
    if (w.size() < 2 || w[0] != first[0] || w[1] != first[1]) break;
    ++n;
  }
  return n;
}

// Copies of the XMODEM run's trace changed in three ways, each of which the
// replay must report at the changed place: a byte of the tool's, a block
// left out with its acknowledgement, and the box's echo held back beyond
// the time the tool waits for it (the box's side moved, not the tool's).
TEST(TraceReplay, AChangedTraceFailsAtTheChangedPlace) {
  const CorpusRun run{"xmodem-24.2", {"update"}};
  const std::vector<std::string> original = traceLines(run.name);
  // The first block (SOH, number 1) and the second.
  const size_t block1 = findRecord(original, 0, ">", "01 01 fe");
  const size_t block2 = findRecord(original, block1, ">", "01 02 fd");
  const size_t block3 = findRecord(original, block2, ">", "01 03 fc");
  const size_t echo = findRecord(original, 0, "<", "30");

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string verdict;  // what boxsim's verdict line must hold
    std::string detail;   // and a line after it
  };
  std::vector<Case> cases;
  {
    // The block's tenth byte, in its first line.
    std::vector<std::string> lines = original;
    std::string& line = lines[block2];
    const size_t at = line.find('>') + 2 + 9 * 3;
    line[at] = line[at] == '0' ? '1' : '0';
    cases.push_back({"ChangedByte", lines,
                     "replay diverged at line " + std::to_string(block2 + 1) + " (byte 10) of ", "last exchanges"});
  }
  {
    // Block 2 and the box's ACK to it are left out: the tool sends block 2
    // where the trace now has block 3, whose number (its second byte)
    // differs.
    std::vector<std::string> lines = original;
    const size_t ack = findRecord(original, block2, "<");
    lines.erase(lines.begin() + long(block2), lines.begin() + long(ack + recordLength(original, ack)));
    const size_t block3Now = block3 - (ack + recordLength(original, ack) - block2);
    cases.push_back({"DroppedBlock", lines,
                     "replay diverged at line " + std::to_string(block3Now + 1) +
                         " (byte 2) of ",
                     "expected from the tool 03 fc"});
  }
  {
    // The echo of the first synchronisation byte 5 s late: the tool waits
    // half a second for it and goes on to the next byte, and then to
    // another.
    std::vector<std::string> lines = original;
    std::vector<std::string> w = words(lines[echo]);
    w[0] = std::to_string(std::stoll(w[0]) + 5000000);
    std::string line;
    for (const std::string& word : w) line += (line.empty() ? "" : " ") + word;
    lines[echo] = line;
    cases.push_back({"DelayBeyondTheToolsWait", lines, "replay diverged at line ",
                     "before the box's answer at line " + std::to_string(echo + 1) +
                         ", which the trace has first: the box's answer was not yet due"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string trace = dir.path("changed.trace");
    writeFile(trace, joined(c.lines));
    const Replay r = replay(trace, run, dir.path(""));
    EXPECT_EQ(r.code, 1) << r.err;
    const size_t verdict = r.err.find("boxsim: " + c.verdict);
    EXPECT_NE(verdict, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.detail, verdict), std::string::npos) << r.err;
  }
}

// Runs in which the box ends the image stream with STOP or its error line
// after a certain amount of it, recorded here with the build's tool and
// replayed against it: the box's answer comes where the trace has it among
// the tool's bytes, not by the clock, and the rest of the stream the tool
// had in flight when the answer reached it does not fail the replay. A
// paced line too (at 115200 bit/s, recorded and replayed paced).
TEST(TraceReplay, AStreamTheBoxEndsReplaysToAMatch) {
  struct Case {
    const char* name;
    std::vector<std::string> box;   // boxsim's options for the recording
    std::vector<std::string> tool;  // the tool's options before the image
    std::string version;            // the image's
  };
  const std::vector<Case> cases = {
      {"StopCompressedByTheTool", {"--version", "4.2", "--stream-fault", "stop:50000"}, {"-c"}, "4.2"},
      {"Stop", {"--version", "4.2", "--stream-fault", "stop:50000"}, {}, "4.2"},
      {"StopPackedStream", {"--version", "2.0", "--stream-fault", "stop:30000"}, {}, "2.0"},
      {"ErrorLine", {"--version", "2.0", "--stream-fault", "error:30000"}, {}, "2.0"},
      {"StopInTheHyperBootloader", {"--version", "1.7", "--stream-fault", "stop:20000"}, {}, "1.7"},
      {"StopOnAPacedLine", {"--line-rate", "115200", "--version", "4.2", "--stream-fault", "stop:20000"}, {}, "4.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.path("image.pad");
    Process make({kPadtool, "sample", "--for", c.version, "--size", "150000", image});
    ASSERT_EQ(make.exitCode(), 0) << make.err;
    std::vector<std::string> tool = {kUpdate};
    tool.insert(tool.end(), c.tool.begin(), c.tool.end());
    tool.push_back(image);
    const std::string trace = dir.path("run.trace");
    std::vector<std::string> record = {kBoxsim, "--quiet"};
    record.insert(record.end(), c.box.begin(), c.box.end());
    record.push_back("--");
    record.insert(record.end(), tool.begin(), tool.end());
    Process recorded(record, {kHyperEnv, "PADLOAD_TRACE=" + trace});
    const Replay r0 = finished(recorded);
    ASSERT_EQ(r0.code, 1) << r0.err;

    std::vector<std::string> play = {kBoxsim, "--quiet", "--timeout", "100", "--replay", trace};
    if (c.box[0] == "--line-rate") play.insert(play.end(), c.box.begin(), c.box.begin() + 2);
    play.push_back("--");
    play.insert(play.end(), tool.begin(), tool.end());
    Process replayed(play, {kHyperEnv});
    const Replay r = finished(replayed);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("boxsim: replay matched: "), std::string::npos) << r.err;
  }
}

// Plays the tool's side of a trace on the pseudo-terminal at `path` (at
// 115200 bit/s, raw) as a tool that waits: each write goes once the box's
// bytes that the trace has before it have come, but a write whose first
// line is in `eager` goes in one write() with the one before it, without
// waiting. Ends when the line goes, or when the box is silent for 10 s.
void playToolSide(const std::string& path, const std::vector<std::string>& lines, const std::set<size_t>& eager) {
  struct Write {
    size_t boxBytesBefore = 0;
    std::string bytes;
  };
  std::vector<Write> writes;
  size_t boxBytes = 0;
  std::string lastTime, lastKind;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto w = words(lines[i]);
    if (w.size() < 3 || (w[1] != ">" && w[1] != "<")) continue;
    if (w[1] == "<") {
      boxBytes += w.size() - 2;
    } else if (w[0] != lastTime || lastKind != ">") {
      if (writes.empty() || !eager.contains(i)) writes.push_back({boxBytes, ""});
    }
    if (w[1] == ">")
      for (size_t k = 2; k < w.size(); ++k) writes.back().bytes += static_cast<char>(std::stoi(w[k], nullptr, 16));
    lastTime = w[0];
    lastKind = w[1];
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag = (t.c_cflag | CLOCAL) & ~tcflag_t(CRTSCTS);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  size_t received = 0;
  auto receive = [&](size_t until) {
    char buffer[4096];
    while (received < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      received += size_t(n);
    }
    return true;
  };
  for (const Write& w : writes) {
    if (!receive(w.boxBytesBefore)) break;
    if (::write(fd, w.bytes.data(), w.bytes.size()) != ssize_t(w.bytes.size())) break;
  }
  receive(SIZE_MAX);
  ::close(fd);
}

// A tool that no longer waits, played from the XMODEM run's trace: one that
// sends the next synchronisation byte without waiting for the echo of the
// one before, and one that sends everything in one go. The replay fails at
// the first bytes that the trace has after an answer of the box's and that
// came before the answer was due, and says that the tool moved. Where the
// tool that waits for nothing is caught depends on how the kernel hands
// its burst over (bytes that come late enough look waited for): only that
// it is caught is asserted there.
TEST(TraceReplay, AToolThatDoesNotWaitDiverges) {
  const std::vector<std::string> lines = traceLines("xmodem-24.2");
  const size_t echo = findRecord(lines, 0, "<", "30");
  const size_t next = findRecord(lines, echo, ">");
  std::set<size_t> everything;
  for (size_t i = 0; i < lines.size(); ++i) everything.insert(i);
  struct Case {
    const char* name;
    std::set<size_t> eager;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"TheEchoIsNotAwaited", {next},
       "replay diverged at line " + std::to_string(next + 1) + " of " + kTraces + "xmodem-24.2.trace: the tool sent " +
           words(lines[next])[2] + " before the box's answer at line " + std::to_string(echo + 1) +
           ", which the trace has first: the tool did not wait for it (it sent these "},
      {"NothingIsAwaited", everything, ", which the trace has first: the tool did not wait for it (it sent these "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One write() of the two bytes is not always one read for the box: on
    // a busy machine the kernel may hand the second byte over late enough
    // (here the echo's 100 ms) that it came after the answer was due, and
    // the run matches. A box that lets a tool go on without waiting would
    // match every time: a run that matched is played again, at most twice.
    Replay r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Process box({kBoxsim, "--quiet", "--timeout", "100", "--replay", kTraces + "xmodem-24.2.trace"});
      ASSERT_TRUE(box.collect("\n", kRunLimitMs)) << box.err;
      playToolSide(box.out.substr(0, box.out.find('\n')), lines, c.eager);
      r = finished(box);
      if (r.err.find("boxsim: replay matched") == std::string::npos) break;
    }
    EXPECT_EQ(r.code, 1) << r.err;
    const size_t verdict = r.err.find("boxsim: replay diverged at line ");
    ASSERT_NE(verdict, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(verdict, r.err.find('\n', verdict) - verdict).find(c.verdict), std::string::npos)
        << r.err;
  }
}

// A trace that ends before the run did replays as far as it goes and says
// where it ends: cut in the middle of a record (the last whole one counts),
// and ended by the tool's interruption (the signal handler's lines after a
// record it may have cut short, or after an empty line). Stripped of the image's bytes, the run replays whole,
// the tool's bytes checked by their count and sum; a sum that differs fails
// there.
TEST(TraceReplay, CutInterruptedAndStrippedTracesReplay) {
  const CorpusRun run{"menu-4.2-type4", {"update"}};
  const std::vector<std::string> lines = traceLines(run.name);
  const std::string text = joined(lines);
  const size_t stream = findRecord(lines, 0, ">", "00");
  TempDir dir;
  const std::string stripped = dir.path("stripped.trace");
  {
    Process strip({kPadtool, "trace", "--strip-image", kTraces + run.name + ".trace", stripped});
    ASSERT_EQ(strip.exitCode(), 0) << strip.err;
  }
  std::vector<std::string> badSum;
  {
    std::istringstream in(readFile(stripped));
    for (std::string line; std::getline(in, line);) badSum.push_back(line);
  }
  size_t firstStripped = badSum.size();
  for (size_t i = 0; i < badSum.size() && firstStripped == badSum.size(); ++i)
    if (const auto w = words(badSum[i]); w.size() > 1 && w[1] == "stripped") firstStripped = i;
  ASSERT_LT(firstStripped, badSum.size());
  {
    std::string& line = badSum[firstStripped];
    line.back() = line.back() == '0' ? '1' : '0';
  }
  // The cut: half-way through the stream's first line.
  const size_t cutAt = text.find(lines[stream]) + lines[stream].size() / 2;
  // Interrupted in the middle of writing the stream's first record, which
  // is left cut short (in its fifth byte) by the handler's line feed, then
  // the cancel bytes the handler sent and its record, as the tool writes
  // them; and interrupted between two records (an empty line, no cancel
  // bytes sent).
  const std::string at = words(lines[stream])[0];
  std::vector<std::string> interrupted(lines.begin(), lines.begin() + long(stream) + 1);
  interrupted.back().resize(interrupted.back().find('>') + 2 + 4 * 3 + 1);
  interrupted.push_back(at + " > 18 18");
  interrupted.push_back(at + " interrupted 2");
  std::vector<std::string> betweenRecords(lines.begin(), lines.begin() + long(stream));
  betweenRecords.push_back("");
  betweenRecords.push_back(at + " interrupted 2");

  struct Case {
    const char* name;
    std::string text;
    int code;
    std::string verdict;
    std::string more;  // and further on in it
  };
  const std::vector<Case> cases = {
      // The cut names the last whole record: the one before the stream's.
      {"Cut", text.substr(0, cutAt), 0, "replay matched up to the cut: ",
       " has them up to line " + std::to_string(stream) + ", where the trace is cut"},
      {"Interrupted", joined(interrupted), 0, "replay matched up to the interruption: ",
       " has them until the tool was interrupted (SIGINT)"},
      {"InterruptedBetweenRecords", joined(betweenRecords), 0, "replay matched up to the interruption: ",
       " has them until the tool was interrupted (SIGINT)"},
      {"Stripped", readFile(stripped), 0, "replay matched: ", " has them\n"},
      {"StrippedWithAnotherSum", joined(badSum), 1,
       "replay diverged at line " + std::to_string(firstStripped + 1) + " of ", ", the trace has 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = dir.path(std::string(c.name) + ".trace");
    writeFile(trace, c.text);
    const Replay r = replay(trace, run, dir.path(""));
    EXPECT_EQ(r.code, c.code) << r.err;
    const size_t verdict = r.err.find("boxsim: " + c.verdict);
    EXPECT_NE(verdict, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.more, verdict), std::string::npos) << r.err;
  }
}

// Whether this system lets a process hang up a pseudo-terminal's slave and
// keep the device (TIOCVHANGUP needs CAP_SYS_ADMIN).
bool mayHangUpATerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  const bool allowed = slave >= 0 && ioctl(slave, TIOCVHANGUP) == 0;
  if (slave >= 0) ::close(slave);
  ::close(master);
  return allowed;
}

// A trace in which the line hangs up after the first keyword and the tool
// opens the port again and starts over (a cable pulled and put back): the
// replay hangs up only the tool's side, the tool's reopen finds the same
// device, and the run's own trace records the hang-up, the close and the
// reopen in that order.
TEST(TraceReplay, AHangUpAndTheReopenAfterItReplay) {
  if (!mayHangUpATerminal()) GTEST_SKIP() << "this system does not let a process hang up a terminal";
  const CorpusRun run{"xmodem-24.2", {"update"}};
  std::vector<std::string> lines = traceLines(run.name);
  const size_t keyword = findRecord(lines, 0, ">", "20 68 61");
  const auto w = words(lines[keyword]);
  const long long t = std::stoll(w[0]);
  const std::string again = lines[keyword].substr(lines[keyword].find('>'));
  lines.insert(lines.begin() + long(keyword) + 1,
               {std::to_string(t + 1000) + " hangup", std::to_string(t + 2000) + " close",
                std::to_string(t + 3000) + " open /dev/pts/0",
                std::to_string(t + 3010) + " line 115200 parity=none flow=none dtr=0 rts=0",
                std::to_string(t + 300000) + " " + again});
  TempDir dir;
  const std::string trace = dir.path("reopen.trace");
  writeFile(trace, joined(lines));
  const std::string recorded = dir.path("recorded.trace");
  std::vector<std::string> argv = {kBoxsim, "--quiet", "--timeout", "100", "--replay", trace, "--", kUpdate,
                                   kTraces + run.name + ".pad"};
  Process p(argv, {"PADLOAD_TRACE=" + recorded});
  p.closeInput();
  EXPECT_EQ(p.exitCode(kRunLimitMs), 0) << p.err;
  EXPECT_NE(p.err.find("boxsim: replay matched: "), std::string::npos) << p.err;
  std::vector<std::string> kinds;
  std::istringstream in(readFile(recorded));
  for (std::string line; std::getline(in, line);) {
    const auto record = words(line);
    if (record.size() >= 2 && (record[1] == "hangup" || record[1] == "close" || record[1] == "open"))
      kinds.push_back(record[1]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"open", "hangup", "close", "open", "close"}));
}

// The tool's run against boxsim, started in `dir` with `env` added.
Replay update(const TempDir& dir, const std::vector<std::string>& env) {
  const std::string image = dir.path("image.pad");
  Process p({"/usr/bin/env", "-C", dir.path(""), kBoxsim, "--quiet", "--version", "24.2", "--out",
             dir.path("received.pad"), "--", kUpdate, image},
            env);
  return finished(p);
}

class TraceRecording : public ::testing::Test {
protected:
  void SetUp() override {
    Process make({kPadtool, "sample", "--for", "24.2", "--size", "65536", dir_.path("image.pad")});
    ASSERT_EQ(make.exitCode(), 0) << make.err;
  }
  TempDir dir_;
};

// The console of a traced run is the console of the run without a trace,
// byte for byte, on both streams; a run that fails half-way included (but
// for whether its hang-up met a read or a write, which no run decides).
TEST_F(TraceRecording, TheConsoleIsTheSameWithAndWithoutATrace) {
  for (const std::vector<std::string>& fault : {std::vector<std::string>{}, {"--hangup-after-blocks", "20"}}) {
    auto env = [&](bool traced) {
      std::vector<std::string> e;
      if (traced) e.push_back("PADLOAD_TRACE=" + dir_.path("run.trace"));
      return e;
    };
    auto run = [&](bool traced) {
      std::vector<std::string> argv = {"/usr/bin/env", "-C", dir_.path(""), kBoxsim, "--quiet", "--version", "24.2",
                                       "--out", dir_.path("received.pad")};
      argv.insert(argv.end(), fault.begin(), fault.end());
      argv.insert(argv.end(), {"--", kUpdate, "-p", "2", dir_.path("image.pad")});
      Process p(argv, env(traced));
      p.closeInput();
      Replay r;
      r.code = p.exitCode(kRunLimitMs);
      r.out = p.out;
      // The tool's own lines: boxsim's share the stream and may come
      // between them at another place each run.
      std::istringstream err(p.err);
      for (std::string line; std::getline(err, line);)
        if (!line.starts_with("boxsim: ")) r.err += line + "\n";
      // Where the hang-up finds the tool (in the wait for the block's ACK,
      // or in the write of the block, not yet drained) is a race on any
      // line: the two runs may say either, and both are the same console.
      for (const std::string said : {"Error during read from COM1\n", "Error during write to COM\n"})
        for (size_t at; (at = r.err.find(said)) != std::string::npos;)
          r.err.replace(at, said.size(), "Error during READ-OR-WRITE\n");
      // The device's name is the pseudo-terminal's, different every run.
      for (size_t at; (at = r.err.find("/dev/pts/")) != std::string::npos;) {
        size_t end = at + 9;
        while (end < r.err.size() && std::isdigit(static_cast<unsigned char>(r.err[end]))) ++end;
        r.err.replace(at, end - at, "PTY");
      }
      return r;
    };
    const Replay plain = run(false);
    const Replay traced = run(true);
    SCOPED_TRACE(fault.empty() ? "intact" : "hang-up");
    EXPECT_EQ(traced.code, plain.code);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, plain.err);
    EXPECT_TRUE(readFile(dir_.path("run.trace")).starts_with("padload-trace 1\n"));
    unlink(dir_.path("run.trace").c_str());
  }
}

// A trace file that stops taking records (a FIFO whose reader never
// reads) does not hold the update: it takes about as long as with a
// regular file (the tool waits a short while at the end for the file, and
// says what was lost). A FIFO nobody reads is said in one line, and the
// update goes on untraced.
TEST_F(TraceRecording, AStalledTraceFileDoesNotHoldTheUpdate) {
  using Clock = std::chrono::steady_clock;
  auto timed = [&](const std::vector<std::string>& env, Replay& r) {
    const auto start = Clock::now();
    r = update(dir_, env);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  Replay regular, stalled, unread;
  const double regularSeconds = timed({"PADLOAD_TRACE=" + dir_.path("run.trace")}, regular);
  ASSERT_EQ(regular.code, 0) << regular.err;
  // The trace of a 64 KiB image is several times what a pipe holds.
  ASSERT_GT(readFile(dir_.path("run.trace")).size(), 3u * 65536);

  const std::string fifo = dir_.path("stalled.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const double stalledSeconds = timed({"PADLOAD_TRACE=" + fifo}, stalled);
  ::close(reader);
  EXPECT_EQ(stalled.code, 0) << stalled.err;
  EXPECT_EQ(stalled.out, regular.out);
  EXPECT_NE(stalled.err.find("padload: " + fifo + ": "), std::string::npos) << stalled.err;
  EXPECT_LT(stalledSeconds, 3 * regularSeconds + 10) << "regular file: " << regularSeconds << " s";

  const std::string lonely = dir_.path("unread.fifo");
  ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
  timed({"PADLOAD_TRACE=" + lonely}, unread);
  EXPECT_EQ(unread.code, 0) << unread.err;
  EXPECT_EQ(unread.out, regular.out);
  // One line of the tool's own, naming the FIFO; the rest is boxsim's.
  const std::string own = "padload: PADLOAD_TRACE=" + lonely + ": ";
  const size_t at = unread.err.find(own);
  ASSERT_NE(at, std::string::npos) << unread.err;
  EXPECT_EQ(unread.err.find("padload:", at + 1), std::string::npos) << unread.err;
  EXPECT_NE(unread.err.find("this run is not traced\n", at), std::string::npos) << unread.err;
}

}  // namespace
