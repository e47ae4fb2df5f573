// The wire trace of real runs: a trace for every box of a loop-mode run,
// read back by padtool, and a copy without the image's bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pad_images.h"
#include "process.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using padload::test::kBoxsim;
using padload::test::kPadtool;
using padload::test::kUpdate;
using padload::test::Process;
using padload::test::TempDir;

constexpr int kLimitMs = 30000;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TraceRecord, EveryBoxOfALoopHasItsOwnTraceAndPadtoolReadsItAsTheProtocolWent) {
  TempDir dir;
  const std::vector<uint32_t> sections = {300, 1000, 700};
  const auto pad = padload::makePad(padload::makeSectionedPayload(0x180002, sections, 11), 5, 0x10, 0x180002);
  const std::string image = dir.write("image.pad", pad);
  Process box({kBoxsim, "--link", dir.path("tty"), "--out", dir.path("out.pad"), "--timeout", "25",
               "--version", "24.2,24.2"});
  box.collect("\n", kLimitMs);
  Process tool({kUpdate, "-l", "-p", "2", image},
               {"PADLOAD_COM2=" + dir.path("tty"), "PADLOAD_TRACE=" + dir.path("run.trace")});
  const std::string prompt = "Update another box (y/n)? [y]\n";
  ASSERT_TRUE(tool.collect(prompt, kLimitMs)) << tool.out << tool.err;
  tool.type("y\n");
  ASSERT_TRUE(tool.collect(prompt, kLimitMs, 2));
  tool.type("n\n");
  ASSERT_EQ(tool.exitCode(kLimitMs), 0) << tool.out << tool.err;
  EXPECT_EQ(box.exitCode(kLimitMs), 0) << box.err;
  EXPECT_EQ(tool.err, "");

  EXPECT_FALSE(fs::exists(dir.path("run.trace")));
  for (const char* name : {"run-1.trace", "run-2.trace"}) {
    SCOPED_TRACE(name);
    const std::string trace = readText(dir.path(name));
    ASSERT_TRUE(trace.starts_with("padload-trace 1\n")) << trace.substr(0, 200);
    EXPECT_TRUE(trace.ends_with(" close\n")) << trace.substr(trace.size() > 200 ? trace.size() - 200 : 0);

    Process reader({kPadtool, "trace", dir.path(name)});
    ASSERT_EQ(reader.exitCode(kLimitMs), 0) << reader.err;
    // The dialogue in its order, then the timing.
    size_t at = 0;
    for (const std::string part :
         {"opened\n", "line: 115200 bit/s\n", "box:  \"granted\\r\\n\"\n", "tool: XMODEM block 1 (128 bytes)\n",
          "box:  ACK\n", "tool: EOT (end of transfer)\n", "box:  \"\\r\\nfinished!\\r\\n\"\n", "port closed\n",
          "Largest silent gaps:\n", "Answer turnaround: median ", "Bytes: ", "Transfer: "}) {
      at = reader.out.find(part, at);
      ASSERT_NE(at, std::string::npos) << "missing: " << part << "\n" << reader.out;
    }
  }

  // Stripped of the image, a trace keeps the dialogue up to the image and
  // only the count and sum of what the tool sent from there on.
  Process strip({kPadtool, "trace", "--strip-image", dir.path("run-1.trace"), dir.path("stripped.trace")});
  ASSERT_EQ(strip.exitCode(kLimitMs), 0) << strip.err;
  const std::string stripped = readText(dir.path("stripped.trace"));
  std::istringstream lines(stripped);
  std::string line;
  uint64_t strippedBytes = 0;
  bool afterImage = false;
  while (std::getline(lines, line)) {
    if (!line.starts_with("#") && line.find(" stripped ") != std::string::npos) {
      afterImage = true;
      strippedBytes += std::stoull(line.substr(line.find(" stripped ") + 10));
    }
    if (afterImage) {
      EXPECT_EQ(line.find(" > "), std::string::npos) << line;
    }
  }
  // Every block of the image (132 bytes each with the box's checksum) and
  // the EOT.
  const uint64_t blocks = (pad.size() + 127) / 128;
  EXPECT_EQ(strippedBytes, blocks * 132 + 1);
  Process reader({kPadtool, "trace", dir.path("stripped.trace")});
  ASSERT_EQ(reader.exitCode(kLimitMs), 0) << reader.err;
  EXPECT_NE(reader.out.find("tool: XMODEM block (128 bytes, stripped from this trace)"), std::string::npos) << reader.out;
  EXPECT_NE(reader.out.find("box:  \"\\r\\nfinished!\\r\\n\""), std::string::npos) << reader.out;
}

// A box the tool updates with the given environment: boxsim playing 24.2 on
// dir/tty, the image in dir/image.pad.
constexpr uint32_t kSections[] = {300, 1000};
struct TracedRun {
  explicit TracedRun(const TempDir& dir)
      : image(dir.write("image.pad", padload::makePad(padload::makeSectionedPayload(0x180002, kSections, 11), 5,
                                                       0x10, 0x180002))),
        box({kBoxsim, "--link", dir.path("tty"), "--out", dir.path("out.pad"), "--timeout", "25", "--version",
             "24.2"}) {
    box.collect("\n", kLimitMs);
  }
  std::string image;
  Process box;
};

// A trace or status file that is the image, the port's device or a
// terminal, however it is spelt, is never written: a padload: line names
// both, and the box is updated as without it.
TEST(TraceRecord, ATraceOrStatusFileThatIsTheImageThePortOrATerminalIsLeftAlone) {
  const struct {
    const char* name;
    const char* program;
    const char* variable;
    const char* file;  // in the test's folder; "terminal": a pseudo-terminal of its own
    const char* said;  // with {file} and {other} for the paths
  } cases[] = {
      {"trace through a link to the image", "update", "PADLOAD_TRACE", "image-link",
       "padload: PADLOAD_TRACE={file} is the image being sent, {other}: nothing is written to it\n"},
      {"trace on the port's device", "update", "PADLOAD_TRACE", "./tty",
       "padload: PADLOAD_TRACE={file} is the port's device {other}: nothing is written to it\n"},
      {"trace on a terminal", "aktualisieren", "PADLOAD_TRACE", "terminal",
       "padload: PADLOAD_TRACE={file} ist ein Terminal: es wird nichts darauf geschrieben\n"},
      {"status file as the image spelt otherwise", "update", "PADLOAD_STATUS_FILE", "./image.pad",
       "padload: PADLOAD_STATUS_FILE={file} is the image being sent, {other}: nothing is written to it\n"},
      {"status file on the port's device", "aktualisieren", "PADLOAD_STATUS_FILE", "tty",
       "padload: PADLOAD_STATUS_FILE={file} ist ein Terminal: es wird nichts darauf geschrieben\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TracedRun run(dir);
    const std::string imageBefore = readText(run.image);
    fs::create_symlink(run.image, dir.path("image-link"));
    int master = -1, slave = -1;
    char terminal[128] = {};
    std::string file = dir.path(c.file);
    if (std::string(c.file) == "terminal") {
      ASSERT_EQ(openpty(&master, &slave, terminal, nullptr, nullptr), 0) << std::strerror(errno);
      file = terminal;
    }
    const std::string portDevice = dir.path("tty");
    Process tool({padload::test::kBinaryDir + "/" + c.program, "-p", "2", run.image},
                 {"PADLOAD_COM2=" + portDevice, std::string(c.variable) + "=" + file});
    EXPECT_EQ(tool.exitCode(kLimitMs), 0) << tool.out << tool.err;
    EXPECT_EQ(run.box.exitCode(kLimitMs), 0) << run.box.err;
    std::string said = c.said;
    said.replace(said.find("{file}"), 6, file);
    if (said.find("{other}") != std::string::npos)
      said.replace(said.find("{other}"), 7, std::string(c.variable) == "PADLOAD_TRACE" && std::string(c.file) == "./tty"
                                             ? portDevice
                                             : run.image);
    EXPECT_EQ(tool.err, said);
    EXPECT_EQ(readText(run.image), imageBefore);
    EXPECT_EQ(readText(dir.path("out.pad")), readText(run.image));  // the box took the image intact
    if (master >= 0) {
      char buffer[64];
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
      EXPECT_LT(::read(master, buffer, sizeof buffer), 1);  // nothing reached the terminal
      ::close(master);
      ::close(slave);
    }
  }
}

// A trace file that refuses its records (here: larger than the process may
// write) is named with the system's reason, and the trace, cut inside a
// record, still reads up to there and says it was cut.
TEST(TraceRecord, ARefusingTraceFileIsNamedWithTheSystemsReasonAndReadsUpToTheCut) {
  TempDir dir;
  TracedRun run(dir);
  const std::string trace = dir.path("run.trace");
  // The header (16 bytes) fits, the first record does not.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 20;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Process tool({kUpdate, "-p", "2", run.image}, {"PADLOAD_COM2=" + dir.path("tty"), "PADLOAD_TRACE=" + trace});
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(tool.exitCode(kLimitMs), 0) << tool.err;
  EXPECT_EQ(run.box.exitCode(kLimitMs), 0) << run.box.err;
  const std::string prefix = "padload: " + trace + ": ";
  const std::string reason = std::string(" bytes of the trace were not written: ") + std::strerror(EFBIG) + "\n";
  EXPECT_TRUE(tool.err.starts_with(prefix) && tool.err.ends_with(reason)) << tool.err;
  const std::string text = readText(trace);
  EXPECT_EQ(text.size(), 20u);
  Process reader({kPadtool, "trace", trace});
  EXPECT_EQ(reader.exitCode(kLimitMs), 0) << reader.err;
  EXPECT_NE(reader.out.find("The trace is cut: the file ends inside line 2 "), std::string::npos) << reader.out;
}

}  // namespace
