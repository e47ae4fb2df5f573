// The wire trace of real runs: a trace for every box of a loop-mode run,
// read back by padtool, and a copy without the image's bytes.

#include <gtest/gtest.h>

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

}  // namespace
