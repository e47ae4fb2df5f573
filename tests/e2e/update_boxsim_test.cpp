// The real `update` against boxsim over a pseudo-terminal: what the
// operator sees, the exit code, the box's verdict and the image the box
// received.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "process.h"
#include "support/boxsim_link.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Outcome;
using padload::test::Process;
using Bytes = std::vector<uint8_t>;

using padload::test::kBoxsim;
using padload::test::kUpdate;

constexpr int kToolLimitMs = 30000;
constexpr int kBoxLimitMs = 20000;

const std::string kOkBanner =
    "\n\t\t OOO   K   K  !!!\n"
    "\t\tO   O  K  K   !!!\n"
    "\t\tO   O  K K     !\n"
    "\t\tO   O  K  K     \n"
    "\t\t OOO   K   K   *\n\n"
    "Download successfully finished. (com port: 2)\n\n";
const std::string kFlashDone = "Done!                   \nProgramming the flash memory...Done!                   \n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The received file against the bytes expected, told by size and the first
// difference rather than as two dumps.
void expectReceived(const fs::path& path, const Bytes& want) {
  const std::string got = readFile(path);
  size_t at = 0;
  while (at < got.size() && at < want.size() && uint8_t(got[at]) == want[at]) ++at;
  EXPECT_TRUE(at == got.size() && at == want.size())
      << path << ": " << got.size() << " bytes, expected " << want.size() << ", first difference at offset " << at;
}

// A PAD image of type 0x10 whose payload is a chain of sections carrying
// the id, as the XMODEM bootloaders take it.
Bytes image(uint32_t id, std::vector<uint32_t> sectionLengths = {300, 1000, 700}) {
  return padload::makePad(padload::makeSectionedPayload(id, sectionLengths, 11), 5, 0x10, id);
}

class UpdateBoxsim : public ::testing::Test {
protected:

  fs::path write(const Bytes& bytes, const std::string& name = "image.pad") { return temp_.write(name, bytes); }
  fs::path received(int box = 1) const { return dir_ / (box == 1 ? "out.pad" : "out-" + std::to_string(box) + ".pad"); }

  // Starts boxsim on its own line; the caller starts the tool on it.
  Process startBox(std::vector<std::string> args) {
    return padload::test::startBoxsim(link(), received().string(), 25, std::move(args), kBoxLimitMs);
  }
  Process startTool(std::vector<std::string> args) { return padload::test::startToolOnLink(link(), std::move(args)); }
  static Outcome finish(Process& tool, Process& box) {
    return padload::test::finishRun(tool, box, kToolLimitMs, kBoxLimitMs);
  }
  std::string link() const { return (dir_ / "tty").string(); }

  // One update of `bytes` on a box played with `boxArgs`.
  Outcome update(const std::vector<std::string>& boxArgs, const Bytes& bytes,
                 std::vector<std::string> toolArgs = {"-p", "2"}) {
    Process box = startBox(boxArgs);
    toolArgs.push_back(write(bytes).string());
    Process tool = startTool(toolArgs);
    return finish(tool, box);
  }

  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

// A failed run must never look like a success on the console.
void expectPlainFailure(const Outcome& o) {
  EXPECT_EQ(o.toolCode, 1);
  EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
  EXPECT_EQ(o.err.find("successfully"), std::string::npos) << o.err;
}

TEST_F(UpdateBoxsim, MainRoadDeliversTheImageByteForByte) {
  const Bytes sent = image(0x180002, {300, 1000, 700});
  Outcome o = update({"--version", "24.2"}, sent);

  EXPECT_EQ(o.toolCode, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("Checking file ... OK\n\n\nAccess to bootloader version:  24.2\n")) << o.out;
  EXPECT_NE(o.out.find("100 % transmitted\r"), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with(kFlashDone + kOkBanner)) << o.out;
  EXPECT_EQ(o.boxCode, 0) << o.boxLog;
  expectReceived(received(), sent);
}

// Beyond the 3 MiB transfer buffer: the plain XMODEM road streams the
// image, so a 16 MiB one reaches the box whole.
TEST_F(UpdateBoxsim, ImagesLargerThanTheTransferBufferGoOutWhole) {
  const Bytes sent = image(0x180002, {8400000, 8400000});
  ASSERT_GT(sent.size(), 16u << 20);
  Process box = startBox({"--version", "24.2", "--quiet", "--timeout", "280"});
  Process tool = startTool({"-p", "2", write(sent).string()});
  tool.closeInput();
  EXPECT_EQ(tool.exitCode(280000), 0) << tool.err;
  EXPECT_TRUE(tool.out.starts_with("Checking file ... OK\n")) << tool.out.substr(0, 200);
  EXPECT_TRUE(tool.out.ends_with(kFlashDone + kOkBanner)) << tool.out.substr(tool.out.size() - 300);
  EXPECT_EQ(box.exitCode(kBoxLimitMs), 0) << box.err;
  expectReceived(received(), sent);
}

// -x and -c send a copy from the transfer buffer: an image above it is
// refused by the check, before the port is even opened (the port's device
// does not exist: an attempt to open it would say so).
TEST_F(UpdateBoxsim, PatchAndCompressRefuseImagesAboveTheTransferBufferBeforeTheLine) {
  const Bytes big = image(0x180005, {3145728});
  const std::string path = write(big).string();
  for (const char* option : {"-x", "-c"}) {
    SCOPED_TRACE(option);
    Process tool = startTool({option, "-p", "2", path});
    tool.closeInput();
    EXPECT_EQ(tool.exitCode(kToolLimitMs), 1);
    EXPECT_EQ(tool.out, "Checking file ... failed. Abort!\n");
    EXPECT_EQ(tool.err, "padload: " + path + ": the file has " + std::to_string(big.size()) +
                            " bytes, more than the 3145728 bytes of the transfer buffer that -x and -c send from\n");
    EXPECT_FALSE(fs::exists(dir_ / "tty"));
  }
}

// An update whose outcome the box decides: refused, faulty or fine.
struct BoxCase {
  const char* name;
  std::vector<std::string> box;
  Bytes image;
  int toolCode;
  std::vector<std::string> out;  // each on stdout, in this order
  std::string err;               // stderr, whole ("|" between outputs that are equally right)
  std::string verdict;           // in boxsim's log
  bool intact;                   // the box received the image unchanged
};
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

std::vector<BoxCase> boxCases() {
  return {
      {"IdMismatch", {"--version", "24.2"}, image(0x180005), 1,
       {"Checking file ... OK\n", "error -> wrong hardware IDs  (0x00180005 != 0x00180002)\n"},
       "padload: the image's id 0x00180005 is that of bootloader 24.5, the box runs 24.2 (0x00180002); use the image "
       "made for this box, or -x to send this one with the box's id\n",
       "box 1: box sent away (stop transfer received)", false},
      {"UnsupportedVersion", {"--version", "24.2", "--report-version", "24.17"}, image(0x180011), 1,
       {"Access to bootloader version:  24.17\n"},
       "Bootloader version not supported:  24.17\n"
       "padload: bootloader 24.17 is none of the versions this tool knows (-V lists them); the box was told to start "
       "its application\n",
       "box 1: box sent away (stop transfer received)", false},
      {"EmptyBootloader", {"--version", "ffff.ffff"}, image(0x180002), 0,
       {"Access to bootloader version:  65535.65535\nAccess to bootloader version:  24.2\n", kFlashDone + kOkBanner},
       "", "box 1: image received intact", true},
      {"BoxErrorLine", {"--version", "24.2", "--error-instead-of", "finished"}, image(0x180002), 1,
       {"100 % transmitted\r", "Programming the flash memory...\n\nERROR: flash programming failed\r\n\n\n"},
       "WaitFor error  536870919\npadload: the box reported an error\n", "box 1: reported a programming failure", true},
      {"HangUpMidTransfer", {"--version", "24.2", "--hangup-after-blocks", "5"}, image(0x180002, {4000, 8000}),
       1, {"Access to bootloader version:  24.2\n"},
       // The hang-up shows on the read of the box's answer or on the next
       // block's write, whichever comes first.
       "Error during read from COM1\npadload: TTY: the line was hung up (device removed?)\n|"
       "Error during write to COM\npadload: TTY: the line was hung up (device removed?)\n",
       "hung up the line as asked after 5 blocks", false},
      // The box cancels with CAN CAN and says why; the tool stops sending
      // and shows the box's words.
      {"BoxCancels", {"--version", "24.2", "--cancel-at-block", "5"}, image(0x180002, {4000, 8000}), 1,
       {"Access to bootloader version:  24.2\n", "ERROR: download cancelled\r\n"},
       "padload: TTY: the box cancelled the transfer (blocks acknowledged: 4)\n"
       "WaitFor error  536870919\npadload: the box reported an error\n",
       "box 1: transfer cancelled after 4 blocks: cancelled as asked; said \"ERROR: download cancelled\"", false},
      {"Naks", {"--version", "24.2", "--nak-every", "3"}, image(0x180002), 0, {kFlashDone + kOkBanner}, "",
       "transfer complete, 17 blocks, 5 NAKs (5 injected)", true},
      // The 12.x boxes' line has even parity; their images make the tool
      // open it so.
      {"EvenParity12x", {"--version", "12.5"}, image(0xC0005), 0, {kFlashDone + kOkBanner}, "",
       "image received intact", true},
  };
}

class UpdateBoxsimOutcome : public UpdateBoxsim, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(UpdateBoxsimOutcome, ConsoleExitCodeAndVerdict) {
  const BoxCase& c = GetParam();
  Outcome o = update(c.box, c.image);
  EXPECT_EQ(o.toolCode, c.toolCode);
  if (c.toolCode != 0) expectPlainFailure(o);
  size_t at = 0;
  for (const std::string& part : c.out) {
    at = o.out.find(part, at);
    EXPECT_NE(at, std::string::npos) << "missing on stdout: " << part << "\nstdout:\n" << o.out;
  }
  if (c.toolCode == 0) {
    EXPECT_TRUE(o.out.ends_with(kOkBanner)) << o.out;
  }
  // The explanation lines name the pseudo-terminal, whose path differs
  // from run to run.
  std::string err = o.err;
  const std::string tty = (dir_ / "tty").string();
  for (auto at = err.find(tty); at != std::string::npos; at = err.find(tty)) err.replace(at, tty.size(), "TTY");
  std::vector<std::string> accepted;
  for (size_t from = 0;;) {
    const size_t bar = c.err.find('|', from);
    accepted.push_back(c.err.substr(from, bar == std::string::npos ? bar : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), err), accepted.end()) << err;
  EXPECT_EQ(o.boxCode, c.intact && c.toolCode == 0 ? 0 : 1);
  EXPECT_NE(o.boxLog.find(c.verdict), std::string::npos) << o.boxLog;
  if (c.intact) {
    expectReceived(received(), c.image);
  } else {
    EXPECT_FALSE(fs::exists(received()));
  }
}

INSTANTIATE_TEST_SUITE_P(, UpdateBoxsimOutcome, ::testing::ValuesIn(boxCases()),
                         [](const ::testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

TEST_F(UpdateBoxsim, PatchingRewritesEveryIdFieldAndNothingElse) {
  const Bytes original = image(0x180005);
  Bytes expected = original;
  padload::writeBigEndian32(&expected[5], 0x180002);
  int sections = 0;
  padload::forEachSection(expected, [&](size_t offset) {
    padload::writeBigEndian32(&expected[offset + padload::kSectionIdOffset], 0x180002);
    ++sections;
  });
  ASSERT_EQ(sections, 3);

  // boxsim on its own line cannot see the tool's -x: it is told.
  Outcome o = update({"--version", "24.2", "--expect-patch", write(original).string()}, original, {"-x", "-p", "2"});
  EXPECT_EQ(o.toolCode, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.ends_with(kOkBanner)) << o.out;
  EXPECT_EQ(o.boxCode, 0) << o.boxLog;
  // The trailer is the one the file came with, written for the old ids.
  expectReceived(received(), expected);
}

// Started by boxsim, the tool's -x is on boxsim's command line: that alone
// lets the box take the rewritten ids with the old sum.
TEST_F(UpdateBoxsim, BoxsimSeesTheToolsPatchRequest) {
  const fs::path path = write(image(0x180005));
  Process run({kBoxsim, "--version", "24.2", "--quiet", "--out", received().string(), "--timeout", "25", "--",
               kUpdate, "-x", "-p", "2", path.string()});
  run.closeInput();
  EXPECT_EQ(run.exitCode(kToolLimitMs), 0) << run.err;
  EXPECT_NE(run.err.find("box 1: image received intact"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.ends_with(kOkBanner)) << run.out;
}

TEST_F(UpdateBoxsim, LoopModeUpdatesOneBoxAfterAnother) {
  const Bytes sent = image(0x180002);
  const std::string prompt = "Update another box (y/n)? [y]\n";
  Process box = startBox({"--version", "24.2", "--boxes", "2"});
  Process tool = startTool({"-l", "-p", "2", write(sent).string()});
  ASSERT_TRUE(tool.collect(prompt, kToolLimitMs));
  tool.type("y\n");
  ASSERT_TRUE(tool.collect(prompt, kToolLimitMs, 2));
  tool.type("n\n");
  Outcome o = finish(tool, box);

  EXPECT_EQ(o.toolCode, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string box1 = o.out.substr(0, o.out.find(prompt) + prompt.size());
  const std::string box2 = o.out.substr(box1.size());
  EXPECT_TRUE(box1.ends_with(kFlashDone + kOkBanner + prompt)) << box1;
  EXPECT_TRUE(box2.starts_with("\n\nAccess to bootloader version:  24.2\n")) << box2;
  EXPECT_TRUE(box2.ends_with(kFlashDone + kOkBanner + prompt)) << box2;
  EXPECT_EQ(o.boxCode, 0) << o.boxLog;
  expectReceived(received(1), sent);
  expectReceived(received(2), sent);
}

// Loop mode meets boxes of different versions on one port: each box is
// judged as it would be alone, whatever the box before it needed. An empty
// bootloader gets the image made to fit, but that patch is its own: the
// 24.3 box after it is refused before any byte of the image, and a refused
// box ends the run, as it does alone.
TEST_F(UpdateBoxsim, LoopModeJudgesEveryBoxAsItWouldBeAlone) {
  const Bytes sent = image(0x180002);
  const std::string prompt = "Update another box (y/n)? [y]\n";
  const Outcome alone = update({"--version", "24.3"}, sent);
  ASSERT_EQ(alone.toolCode, 1) << alone.out;
  const std::string checked = "Checking file ... OK\n";
  ASSERT_TRUE(alone.out.starts_with(checked)) << alone.out;
  const std::string refused = alone.out.substr(checked.size());
  EXPECT_NE(refused.find("error -> wrong hardware IDs  (0x00180002 != 0x00180003)\n"), std::string::npos) << refused;
  fs::remove(received(1));

  {
    SCOPED_TRACE("ffff.ffff, then 24.3");
    Process box = startBox({"--version", "ffff.ffff,24.3"});
    Process tool = startTool({"-l", "-p", "2", write(sent).string()});
    ASSERT_TRUE(tool.collect(prompt, kToolLimitMs));
    tool.type("y\n");
    Outcome o = finish(tool, box);

    EXPECT_EQ(o.toolCode, 1);
    const size_t box2 = o.out.find(prompt) + prompt.size();
    EXPECT_TRUE(o.out.substr(0, box2).ends_with(kFlashDone + kOkBanner + prompt)) << o.out;
    EXPECT_EQ(o.out.substr(box2), refused);
    EXPECT_EQ(o.err, alone.err);
    EXPECT_NE(o.boxLog.find("box 1: image received intact"), std::string::npos) << o.boxLog;
    EXPECT_NE(o.boxLog.find("box 2: box sent away (stop transfer received)"), std::string::npos) << o.boxLog;
    expectReceived(received(1), sent);
    EXPECT_FALSE(fs::exists(received(2)));
  }
  {
    SCOPED_TRACE("24.3, then ffff.ffff");
    fs::remove(received(1));
    Process box = startBox({"--version", "24.3,ffff.ffff"});
    Process tool = startTool({"-l", "-p", "2", write(sent).string()});
    Outcome o = finish(tool, box);

    EXPECT_EQ(o.toolCode, 1);
    EXPECT_EQ(o.out, alone.out);
    EXPECT_EQ(o.err, alone.err);
    EXPECT_NE(o.boxLog.find("box 1: box sent away (stop transfer received)"), std::string::npos) << o.boxLog;
    EXPECT_NE(o.boxLog.find("box 2 not played"), std::string::npos) << o.boxLog;
    EXPECT_FALSE(fs::exists(received(1)));
  }
}

}  // namespace
