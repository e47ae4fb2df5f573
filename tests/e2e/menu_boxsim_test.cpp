// The real `update` against boxsim's menu bootloaders over a pseudo-terminal:
// every way an image reaches such a box (byte-coded, compressed by the tool,
// sent already compressed, the dated Irdeto records), the satellite update,
// the size limit and the box's complaints in the middle of a stream. The
// tool's exit code and last line, boxsim's verdict and the image it wrote
// must tell the same story.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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
using padload::test::kPadtool;
using padload::test::kUpdate;

constexpr int kToolLimitMs = 40000;
constexpr int kBoxLimitMs = 20000;

const std::string kFlashDone = "Done!                   \nProgramming the flash memory...Done!                   \n";
const std::string kOkTail = "Download successfully finished. (com port: 2)\n\n";

Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = uint8_t(byte(random));
  return bytes;
}

// A payload that compresses a little, like firmware: runs of filler
// between random stretches.
Bytes firmwareLike(size_t size, uint32_t seed) {
  Bytes bytes = randomBytes(size, seed);
  for (size_t at = 0; at + 3000 < size; at += 7000) std::fill_n(bytes.begin() + long(at), 3000, 0xFF);
  return bytes;
}

Bytes pad(uint8_t type, uint32_t id, size_t payloadSize, uint32_t seed = 7) {
  return padload::makePad(firmwareLike(payloadSize, seed), type == 2 ? 1 : 5, type, id);
}

// An Irdeto image: a header block (0x11, its length, the block) and data.
Bytes irdeto(size_t size) {
  Bytes bytes = randomBytes(size, 11);
  bytes[0] = 0x11;
  bytes[1] = 9;
  return bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MenuBoxsim : public ::testing::Test {
protected:

  fs::path write(const Bytes& bytes, const std::string& name) { return temp_.write(name, bytes); }
  fs::path received() const { return dir_ / "out.pad"; }

  // boxsim on its own line with `boxArgs`, the tool on it with `toolArgs`.
  Outcome run(std::vector<std::string> boxArgs, std::vector<std::string> toolArgs) {
    const std::string link = (dir_ / "tty").string();
    Process box = padload::test::startBoxsim(link, received().string(), 35, std::move(boxArgs), kBoxLimitMs);
    // In the test's directory: a first-generation box leaves hyper.pad
    // there when it stops the upload.
    toolArgs.insert(toolArgs.begin(), {"-p", "2"});
    Process tool = padload::test::startToolOnLink(link, std::move(toolArgs),
                                                  {"PADLOAD_HYPER_IMAGE=" PADLOAD_HYPER_STANDIN}, dir_.string());
    return padload::test::finishRun(tool, box, kToolLimitMs, kBoxLimitMs, link);
  }

  // padtool's compressed image of `image`, as an operator makes it for -2.
  fs::path compressed(const fs::path& image) {
    const fs::path out = dir_ / "compressed.pad";
    Process padtool({kPadtool, "compress", image.string(), out.string()});
    EXPECT_EQ(padtool.exitCode(), 0) << padtool.err;
    return out;
  }

  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

// An update that must arrive: by which road, on which box.
struct Delivery {
  const char* name;
  const char* version;
  Bytes image;
  std::vector<std::string> toolArgs;  // before the image name
  bool sendCompressedFile;            // -2: the file is padtool's compressed image
  const char* how;                    // in boxsim's verdict
};
void PrintTo(const Delivery& d, std::ostream* os) { *os << d.name; }

std::vector<Delivery> deliveries() {
  return {
      {"Gen2Packed", "2.0", pad(2, 0, 150000), {}, false, "(byte-coded"},
      {"Gen2AlreadyCompressed", "2.0", pad(2, 0, 150000), {"-2"}, true, "(compressed"},
      {"Gen2CompressedByTheTool", "4.1", pad(2, 0, 150000), {"-c"}, false, "(compressed"},
      {"Type4", "4.2", pad(4, 0x40002, 200000), {}, false, "(compressed"},
      {"Type4AlreadyCompressed", "4.10", pad(4, 0x4000A, 100000), {"-2"}, true, "(compressed"},
      {"Type5", "4.6", pad(5, 0x40006, 200000), {}, false, "(compressed"},
      {"DatedIrdeto", "4.12", irdeto(60000), {"-i"}, false, "(dated Irdeto image"},
      {"DatedIrdetoPatchedId", "4.11", irdeto(60000), {"-i", "-x"}, false, "(dated Irdeto image"},
      {"Type12On20_5", "20.5", pad(0x12, 0x140005, 200000), {}, false, "(compressed"},
      {"Type12On21_0", "21.0", pad(0x12, 0x150000, 200000), {}, false, "(compressed"},
      {"Type22On4_24", "4.24", pad(0x22, 0x40018, 50000), {"-c"}, false, "(compressed"},
  };
}

class MenuDelivery : public MenuBoxsim, public ::testing::WithParamInterface<Delivery> {};

TEST_P(MenuDelivery, TheBoxProgramsExactlyTheImage) {
  const Delivery& d = GetParam();
  fs::path file = write(d.image, "image.pad");
  if (d.sendCompressedFile) file = compressed(file);
  std::vector<std::string> toolArgs = d.toolArgs;
  toolArgs.push_back(file.string());
  const Outcome o = run({"--version", d.version}, toolArgs);

  EXPECT_EQ(o.toolCode, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("Access to bootloader version:  " + std::string(d.version) + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Start download ...\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(kFlashDone), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with(kOkTail)) << o.out;
  EXPECT_EQ(o.boxCode, 0) << o.boxLog;
  EXPECT_NE(o.boxLog.find(std::string("box 1: image received intact ") + d.how), std::string::npos) << o.boxLog;
  const std::string got = readFile(received());
  EXPECT_TRUE(got == std::string(d.image.begin(), d.image.end()))
      << "received " << got.size() << " bytes, sent " << d.image.size();
}

INSTANTIATE_TEST_SUITE_P(, MenuDelivery, ::testing::ValuesIn(deliveries()),
                         [](const ::testing::TestParamInfo<Delivery>& info) { return info.param.name; });

TEST_F(MenuBoxsim, SatelliteServicesAreStartedThroughTheMenu) {
  const struct {
    const char* service;
    const char* answer;
  } services[] = {{"eol", "'5', Europe Online"}, {"Orb", "'6', ORB"}, {"mix", "'8', any available service"}};
  for (const auto& s : services) {
    const Outcome o = run({"--version", "2.0"}, {"-s", s.service});
    EXPECT_EQ(o.toolCode, 0) << s.service << o.err;
    EXPECT_TRUE(o.out.ends_with("Done!                   \n"
                                "Please be patient and wait for update to be finished (about 15min)\n\n"))
        << o.out;
    EXPECT_EQ(o.boxCode, 0) << o.boxLog;
    EXPECT_NE(o.boxLog.find(std::string("satellite update started (menu answer ") + s.answer), std::string::npos)
        << o.boxLog;
  }
}

// A box without the menu (24.2 does not drive CTS, which -s asks for)
// hangs the line up after the keyword: the tool says so before the
// device's own complaint at the reopen, and which boxes take -s. The line
// is boxsim's link, gone with the hang-up, so the reopen finds nothing
// (never another test's pseudo-terminal under the same number).
TEST_F(MenuBoxsim, ASatelliteServiceOnABoxWithoutMenuSaysWhatHappenedOnTheLine) {
  const std::string link = (dir_ / "tty").string();
  Process run({kBoxsim, "--version", "24.2", "--quiet", "--link", link, "--out", received().string(), "--timeout",
               "35", "--", kUpdate, "-p", "2", "-s", "eol"});
  run.closeInput();
  EXPECT_EQ(run.exitCode(kToolLimitMs), 1);
  // The box hangs up at the keyword: while the tool waits for its answer
  // (the reopen finds the link gone), or, on a busy machine, while the
  // tool is still handing the keyword over (its write fails). Either way
  // the operator hears that the line hung up and which boxes take -s.
  const std::string hint = "padload: -s is taken only by the menu bootloaders (2.0 to 4.67, 20.5 to 21.2)";
  const bool reopenFailed =
      run.err.find("padload: " + link + ": No such file or directory") != std::string::npos &&
      run.err.find(": the line was hung up while the tool was reaching the box (the box side closed it), and "
                   "opening it again failed\n" + hint) != std::string::npos;
  const bool writeFailed = run.err.find("WriteFile error  995\n") != std::string::npos &&
                           run.err.find(": the line was hung up (device removed?)\n" + hint) != std::string::npos;
  EXPECT_TRUE(reopenFailed || writeFailed) << run.err;
}

// Started by boxsim, so that the box's wait for a keyword ends with the tool.
TEST_F(MenuBoxsim, AnUnknownSatelliteServiceNeverReachesTheBox) {
  Process run({kBoxsim, "--version", "2.0", "--quiet", "--out", received().string(), "--timeout", "35", "--",
               kUpdate, "-p", "2", "-s", "ast"});
  run.closeInput();
  EXPECT_EQ(run.exitCode(kToolLimitMs), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("ast"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("box 1: no keyword came: the tool exited"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("tool exited with status 1\n")) << run.err;
}

// One byte over the bootloader's limit: the three lines, and the box is
// told to start its application instead.
TEST_F(MenuBoxsim, OversizedImagesAreRefusedAndTheBoxStartsItsApplication) {
  const struct {
    const char* version;
    Bytes image;
    std::string lines;
  } cases[] = {
      {"2.0", pad(2, 0, 0x1D0001),
       "\n\nThe image size of 1900545 bytes exceeds the limit of 1900544 bytes \n"
       "supported by bootloader version 2.0!\nTry to restart the application and abort.\n\n"},
      {"4.2", pad(4, 0x40002, 0x1C0001),
       "\n\nThe image size of 1835009 bytes exceeds the limit of 1835008 bytes \n"
       "supported by bootloader version 4.x!\nTry to restart the application and abort.\n\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run({"--version", c.version}, {write(c.image, "big.pad").string()});
    EXPECT_EQ(o.toolCode, 1) << c.version;
    EXPECT_EQ(o.err, c.lines);
    EXPECT_EQ(o.boxCode, 1);
    EXPECT_NE(o.boxLog.find("box 1: started the application (menu answer '1')"), std::string::npos) << o.boxLog;
    EXPECT_FALSE(fs::exists(received()));
  }
}

// The box complains in the middle of the stream: the tool stops there and
// says why, or (the dated download's STOP) takes it as done.
struct StreamFaultCase {
  const char* name;
  const char* version;
  const char* fault;
  Bytes image;
  std::vector<std::string> toolArgs;
  bool sendCompressedFile;
  int toolCode;
  std::string errTail;  // the tool's standard error ends with it
  const char* verdict;
};
void PrintTo(const StreamFaultCase& c, std::ostream* os) { *os << c.name; }

// What the tool adds to the bare "Error " and the code of a STOP.
const std::string kErrorWords = "padload: the box broke the transfer off with its error line: ERROR: flash write failed\n";
const std::string kStopWords = "padload: the box stopped the transfer (it sent STOP) and did not take the image\n";

std::vector<StreamFaultCase> streamFaults() {
  return {
      {"ErrorLineInPackedStream", "2.0", "error:30000", pad(2, 0, 150000), {}, false, 1,
       "Error \n" + kErrorWords,
       "reported a flash write failure after 30000 bytes"},
      {"ErrorLineInCompressedStream", "4.2", "error:30000", pad(4, 0x40002, 200000), {}, false, 1,
       "Error \n" + kErrorWords,
       "reported a flash write failure after 30000 bytes"},
      {"StopInMenuDownload", "4.2", "stop:30000", pad(4, 0x40002, 200000), {"-2"}, true, 1,
       "Fatal error  536870920\n\n" + kStopWords, "sent STOP after 30000 bytes"},
      {"StopInPackedStream", "2.0", "stop:30000", pad(2, 0, 150000), {}, false, 1, "Fatal error  536870920\n\n" + kStopWords,
       "sent STOP after 30000 bytes"},
      {"StopInDatedDownload", "4.12", "stop:30000", irdeto(120000), {"-i"}, false, 0, "",
       "stopped the stream with STOP after 30000 bytes"},
      {"FaultSignal", "2.0", "signal:30000", pad(2, 0, 150000), {}, false, 1,
       "Error(s) during erasing, programming or transfering. Abort!\n\n", "signalled a fault ('?')"},
      {"FlashIds", "4.6", "flash-id:30000", pad(5, 0x40006, 200000), {}, false, 1,
       "Flash's manufacturer and/or device ids dont match!\n", "reported that the flash ids do not match"},
      {"SixColons", "20.5", "colons:30000", pad(0x12, 0x140005, 200000), {}, false, 1,
       "Error(s) during erasing, programming or transfering. Abort!\n\n", "sent six colons"},
      {"HangUpMidStream", "4.2", "hangup:30000", pad(4, 0x40002, 200000), {}, false, 1,
       "Fatal error  995\n\npadload: TTY: the line was hung up (device removed?)\n", "hung up the line after 30000"},
  };
}

class MenuStreamFault : public MenuBoxsim, public ::testing::WithParamInterface<StreamFaultCase> {};

TEST_P(MenuStreamFault, ToolAndBoxAgreeOnTheOutcome) {
  const StreamFaultCase& c = GetParam();
  fs::path file = write(c.image, "image.pad");
  if (c.sendCompressedFile) file = compressed(file);
  std::vector<std::string> toolArgs = c.toolArgs;
  toolArgs.push_back(file.string());
  const Outcome o = run({"--version", c.version, "--stream-fault", c.fault}, toolArgs);

  EXPECT_EQ(o.toolCode, c.toolCode) << o.out << o.err;
  EXPECT_TRUE(o.err.ends_with(c.errTail)) << o.err;
  if (c.toolCode == 0) {
    EXPECT_TRUE(o.out.ends_with(kOkTail)) << o.out;
  } else {
    EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
    // The tool gave up in the middle: it never told the operator the
    // flash was being programmed.
    EXPECT_EQ(o.out.find("Programming the flash memory"), std::string::npos) << o.out;
  }
  EXPECT_EQ(o.boxCode, c.toolCode) << o.boxLog;
  EXPECT_NE(o.boxLog.find(std::string("box 1: ") + c.verdict), std::string::npos) << o.boxLog;
  EXPECT_FALSE(fs::exists(received()));
}

INSTANTIATE_TEST_SUITE_P(, MenuStreamFault, ::testing::ValuesIn(streamFaults()),
                         [](const ::testing::TestParamInfo<StreamFaultCase>& info) { return info.param.name; });

// A box that sends STOP keeps its line open: in every stream the box can
// stop (compressed by the tool, the first generation's upload of the hyper
// bootloader) the tool hears the STOP itself, also when it comes after the
// tool's last byte, and says so; never a hang-up behind it.
struct StopCase {
  const char* name;
  const char* version;
  const char* fault;
  Bytes image;
  std::vector<std::string> toolArgs;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::vector<StopCase> stopCases() {
  return {
      {"Compressed4_2", "4.2", "stop:20000", pad(4, 0x40002, 200000), {}},
      {"Compressed4_21", "4.21", "stop:20000", pad(0x12, 0x40015, 200000), {}},
      {"Compressed4_6", "4.6", "stop:20000", pad(5, 0x40006, 200000), {}},
      {"Compressed21_0Type12", "21.0", "stop:20000", pad(0x12, 0x150000, 200000), {}},
      {"Compressed2_0WithC", "2.0", "stop:20000", pad(2, 0, 200000), {"-c"}},
      {"HyperUpload1_4", "1.4", "stop:20000", padload::makePad(firmwareLike(100000, 3), 0, 0, 0), {}},
      // The hyper bootloader file has 35,640 bytes: the last one is on its
      // way when the box stops.
      {"HyperUpload1_4AfterTheLastByte", "1.4", "stop:35639", padload::makePad(firmwareLike(100000, 3), 0, 0, 0),
       {}},
  };
}

class MenuStop : public MenuBoxsim, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MenuStop, TheToolNamesTheStopAndTheBoxKeepsItsLine) {
  const StopCase& c = GetParam();
  std::vector<std::string> toolArgs = c.toolArgs;
  toolArgs.push_back(write(c.image, "image.pad").string());
  const Outcome o = run({"--version", c.version, "--stream-fault", c.fault}, toolArgs);

  EXPECT_EQ(o.toolCode, 1) << o.out << o.err;
  EXPECT_TRUE(o.err.ends_with("Fatal error  536870920\n\n" + kStopWords)) << o.err;
  EXPECT_EQ(o.err.find("WaitFor error  995"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("removed"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
  EXPECT_EQ(o.boxCode, 1) << o.boxLog;
  const std::string verdict = std::string("box 1: sent STOP after ") + (c.fault + 5) + " bytes as asked\n";
  EXPECT_NE(o.boxLog.find(verdict), std::string::npos) << o.boxLog;
  EXPECT_EQ(o.boxLog.find("hung up"), std::string::npos) << o.boxLog;
  EXPECT_FALSE(fs::exists(received()));
}

INSTANTIATE_TEST_SUITE_P(, MenuStop, ::testing::ValuesIn(stopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(MenuBoxsim, AnErrorInsteadOfFinishedFailsAfterTheTransfer) {
  const Outcome o = run({"--version", "4.7", "--error-instead-of", "finished"},
                        {write(pad(5, 0x40007, 50000), "image.pad").string()});
  EXPECT_EQ(o.toolCode, 1);
  EXPECT_NE(o.out.find("Programming the flash memory...\n\nERROR: flash programming failed\r\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, "WaitFor error  536870919\npadload: the box reported an error\n");
  EXPECT_EQ(o.boxCode, 1);
  EXPECT_NE(o.boxLog.find("box 1: reported a programming failure as asked"), std::string::npos) << o.boxLog;
}

// A box the image is not for is sent away before anything is transferred:
// the menu's answer "1".
TEST_F(MenuBoxsim, AWrongIdStartsTheBoxsApplication) {
  const Outcome o = run({"--version", "4.3"}, {write(pad(4, 0x40002, 5000), "image.pad").string()});
  EXPECT_EQ(o.toolCode, 1);
  EXPECT_NE(o.out.find("error -> wrong hardware IDs  (0x00040002 != 0x00040003)\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.boxCode, 1);
  EXPECT_NE(o.boxLog.find("box 1: started the application (menu answer '1')"), std::string::npos) << o.boxLog;
}

}  // namespace
