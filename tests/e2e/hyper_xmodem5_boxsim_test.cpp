// The real `update` against boxsim's first-generation bootloaders (1.4 to
// 1.9, updated through the hyper bootloader) and the 5.1/5.3 bootloaders
// (XMODEM and a final report), over a pseudo-terminal. The tool runs in a
// directory of its own, where it writes hyper.pad: whether the file is
// still there after a run is part of the outcome.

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

#include "image/hyper_pad.h"
#include "support/hyper_standin.h"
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

constexpr int kToolLimitMs = 40000;
constexpr int kBoxLimitMs = 20000;

const std::string kFlashDone = "Done!                   \nProgramming the flash memory...Done!                   \n";
const std::string kOkTail = "Download successfully finished. (com port: 2)\n\n";
const std::string kErrorBannerStart = "\t\tEEEEE RRRR  RRRR   OOO   RRRR   !!! \n";
const std::string kHungUp = "padload: TTY: the line was hung up (device removed?)\n";

Bytes pad(uint32_t headerSize, uint8_t type, uint32_t id, size_t payloadSize = 60000) {
  std::mt19937 random(headerSize * 31 + type);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes payload(payloadSize);
  for (uint8_t& b : payload) b = uint8_t(byte(random));
  return padload::makePad(payload, headerSize, type, id);
}
// First generation: type 0 images have no header, type 1 images a 1-byte one.
Bytes firstGenerationImage(uint8_t type) { return pad(type, type, 0); }
Bytes xmodem5Image(uint32_t id) { return pad(5, 4, id); }

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "a|b": either output is right.
bool oneOf(const std::string& alternatives, const std::string& actual) {
  for (size_t from = 0;;) {
    const size_t bar = alternatives.find('|', from);
    if (alternatives.substr(from, bar == std::string::npos ? bar : bar - from) == actual) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

class HyperXmodem5Boxsim : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(dir_ / "work"); }

  fs::path write(const Bytes& bytes) { return temp_.write("image.pad", bytes); }
  fs::path received() const { return dir_ / "out.pad"; }
  // The tool's working directory.
  fs::path work() const { return dir_ / "work"; }
  fs::path hyperPad() const { return work() / "hyper.pad"; }

  // boxsim on its own line with `boxArgs`; the tool, in work(), on that line
  // with `toolArgs`, given the hyper bootloader `hyperImage` (none when
  // empty).
  Outcome run(std::vector<std::string> boxArgs, std::vector<std::string> toolArgs, int boxTimeoutSeconds = 35,
              const std::string& hyperImage = PADLOAD_HYPER_STANDIN) {
    const std::string link = (dir_ / "tty").string();
    Process box = padload::test::startBoxsim(link, received().string(), boxTimeoutSeconds, std::move(boxArgs), kBoxLimitMs);
    toolArgs.insert(toolArgs.begin(), {"-p", "2"});
    Process tool =
        padload::test::startToolOnLink(link, std::move(toolArgs), {"PADLOAD_HYPER_IMAGE=" + hyperImage}, work().string());
    return padload::test::finishRun(tool, box, kToolLimitMs, kBoxLimitMs, link);
  }

  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

// --- First generation ------------------------------------------------------

struct FirstGenerationBox {
  const char* version;
  uint8_t type;
};
void PrintTo(const FirstGenerationBox& b, std::ostream* os) { *os << b.version; }

class FirstGenerationUpdate : public HyperXmodem5Boxsim, public ::testing::WithParamInterface<FirstGenerationBox> {};

// Menu, speed, answer, the hyper bootloader file, the wake-up, the type
// byte and the image: boxsim takes each step only as its box would. The
// file is gone once the box has it.
TEST_P(FirstGenerationUpdate, TheBoxProgramsExactlyTheImageAndHyperPadIsGone) {
  const FirstGenerationBox& b = GetParam();
  const Bytes image = firstGenerationImage(b.type);
  const Outcome o = run({"--version", b.version}, {write(image).string()});

  EXPECT_EQ(o.toolCode, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("Access to bootloader version:  " + std::string(b.version) + "\n"), std::string::npos) << o.out;
  const size_t hyper = o.out.find("Download hyper bootloader...\n");
  EXPECT_NE(hyper, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Start download ...\n", hyper), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(kFlashDone), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with(kOkTail)) << o.out;
  EXPECT_EQ(o.boxCode, 0) << o.boxLog;
  EXPECT_NE(o.boxLog.find("box 1: image received intact (through the hyper bootloader"), std::string::npos)
      << o.boxLog;
  EXPECT_TRUE(readFile(received()) == image);
  EXPECT_FALSE(fs::exists(hyperPad()));
}

INSTANTIATE_TEST_SUITE_P(, FirstGenerationUpdate,
                         ::testing::Values(FirstGenerationBox{"1.4", 0}, FirstGenerationBox{"1.5", 0},
                                           FirstGenerationBox{"1.6", 0}, FirstGenerationBox{"1.7", 1},
                                           FirstGenerationBox{"1.8", 0}, FirstGenerationBox{"1.9", 1}),
                         [](const ::testing::TestParamInfo<FirstGenerationBox>& info) {
                           std::string name = std::string("Version") + info.param.version;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The box fails the update on its side: in the upload of the hyper
// bootloader (the file stays for the next run), or once the hyper
// bootloader runs (the file is gone already).
struct FirstGenerationFault {
  const char* name;
  std::vector<std::string> box;
  uint8_t type;
  int boxTimeoutSeconds;
  std::string out;          // on stdout
  std::string err;          // stderr, whole ("|" between outputs that are equally right)
  const char* verdict;      // in boxsim's log
  bool hyperPadStays;
};
void PrintTo(const FirstGenerationFault& c, std::ostream* os) { *os << c.name; }

std::vector<FirstGenerationFault> firstGenerationFaults() {
  // The hyper bootloader file is small enough to fit the line's buffers:
  // the tool may have written all of it before the box's complaint
  // arrives, and then hears it in its wait for "finished!" (a STOP heard
  // there is reported as in the stream).
  return {
      {"ErrorLineInTheUpload", {"--version", "1.6", "--stream-fault", "error:20000"}, 0, 35,
       "Download hyper bootloader...\n",
       "Error \npadload: the box broke the transfer off with its error line: ERROR: flash write failed\n"
       "|WaitFor error  536870919\npadload: the box reported an error\n",
       "box 1: reported a flash write failure after 20000 bytes", true},
      {"StopInTheUpload", {"--version", "1.7", "--stream-fault", "stop:20000"}, 1, 35,
       "Download hyper bootloader...\n",
       "Fatal error  536870920\n\npadload: the box stopped the transfer (it sent STOP) and did not take the image\n",
       "box 1: sent STOP after 20000 bytes", true},
      {"HangUpInTheUpload", {"--version", "1.5", "--stream-fault", "hangup:20000"}, 0, 35,
       "Download hyper bootloader...\n", "Fatal error  995\n\n" + kHungUp + "|WaitFor error  995\n" + kHungUp,
       "box 1: hung up the line after 20000 bytes", true},
      // The stream faults count on from the upload into the image, which
      // the hyper bootloader takes (1.4 and 1.5 take the file plain:
      // 35,640 bytes for type 0).
      {"ErrorLineInTheImage", {"--version", "1.4", "--stream-fault", "error:36000"}, 0, 35, "Start download ...\n",
       "Error \npadload: the box broke the transfer off with its error line: ERROR: flash write failed\n",
       "box 1: in the image: reported a flash write failure after 360 bytes", false},
      {"StopInTheImage", {"--version", "1.5", "--stream-fault", "stop:36000"}, 0, 35, "Start download ...\n",
       "Fatal error  536870920\n\npadload: the box stopped the transfer (it sent STOP) and did not take the image\n",
       "box 1: in the image: sent STOP after 360 bytes", false},
      // The tool keeps sending blanks until the line is hung up; boxsim's
      // time limit does that.
      {"HyperBootloaderNeverWakes", {"--version", "1.8", "--hyper-asleep"}, 0, 5, "Start download ...\n",
       "WaitFor error  995\n" + kHungUp + "|WriteFile error  995\n" + kHungUp,
       "box 1: the hyper bootloader never started, as asked", false},
      {"ErrorInsteadOfTheFinalText", {"--version", "1.9", "--error-instead-of", "finished"}, 1, 35,
       "Programming the flash memory...\n\nERROR: flash programming failed\r\n",
       "WaitFor error  536870919\npadload: the box reported an error\n",
       "box 1: reported a programming failure as asked", false},
  };
}

class FirstGenerationFailure : public HyperXmodem5Boxsim,
                               public ::testing::WithParamInterface<FirstGenerationFault> {};

TEST_P(FirstGenerationFailure, ToolAndBoxAgreeAndHyperPadIsLeftOnlyByAFailedUpload) {
  const FirstGenerationFault& c = GetParam();
  const Outcome o = run(c.box, {write(firstGenerationImage(c.type)).string()}, c.boxTimeoutSeconds);

  EXPECT_EQ(o.toolCode, 1);
  EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
  EXPECT_TRUE(oneOf(c.err, o.err)) << o.err;
  EXPECT_EQ(o.boxCode, 1);
  EXPECT_NE(o.boxLog.find(c.verdict), std::string::npos) << o.boxLog;
  if (c.hyperPadStays) {
    EXPECT_TRUE(readFile(hyperPad()) == padload::hyperPadBytes(padload::hyperStandInImage(), c.type));
  } else {
    EXPECT_FALSE(fs::exists(hyperPad()));
  }
}

INSTANTIATE_TEST_SUITE_P(, FirstGenerationFailure, ::testing::ValuesIn(firstGenerationFaults()),
                         [](const ::testing::TestParamInfo<FirstGenerationFault>& info) { return info.param.name; });

// Without hyper.pad there is nothing to update the box with: it is told to
// start its application ("1" at the menu, at the speed it then listens at)
// and the run fails. 1.4 says nothing about the file.
TEST_F(HyperXmodem5Boxsim, AnUnwritableHyperPadStartsTheApplicationAndFails) {
  fs::create_directory(hyperPad());
  const struct {
    const char* version;
    uint8_t type;
    std::string err;
  } cases[] = {
      {"1.4", 0, "padload: hyper.pad: Is a directory\n"},
      {"1.7", 1, "Cannot create hyper bootloader file, try to restart!\npadload: hyper.pad: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const Outcome o = run({"--version", c.version}, {write(firstGenerationImage(c.type)).string()});
    EXPECT_EQ(o.toolCode, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
    EXPECT_EQ(o.boxCode, 1);
    EXPECT_NE(o.boxLog.find("box 1: started the application (menu answer '1')"), std::string::npos) << o.boxLog;
    EXPECT_TRUE(fs::is_directory(hyperPad()));
  }
}

// The hyper bootloader comes from PADLOAD_HYPER_IMAGE (this build carries
// none). A file that is not it, or none at all, sends the box away after its
// version was read: the one byte after the version query is the menu's
// "start application", sent at the speed the box's menu listens at (1.4
// hangs up at a byte sent at another), and hyper.pad is never written.
TEST_F(HyperXmodem5Boxsim, AFirstGenerationBoxWithoutAGoodHyperBootloaderIsSentAway) {
  const Bytes standIn = readFile(PADLOAD_HYPER_STANDIN);
  ASSERT_EQ(standIn.size(), 35632u);
  const auto variant = [&](const std::string& name, auto change) {
    Bytes bytes = standIn;
    change(bytes);
    return temp_.write(name, bytes);
  };
  const std::string shorter = variant("short.bin", [](Bytes& b) { b.pop_back(); });
  // Sum kept: one byte of the start code raised, one of the filler lowered.
  const std::string otherStart = variant("start.bin", [](Bytes& b) {
    ++b[1];
    --b[b.size() - 1];
  });
  const std::string otherSum = variant("sum.bin", [](Bytes& b) { ++b[b.size() - 1]; });
  const std::string directory = (dir_ / "hyper-dir").string();
  fs::create_directory(directory);
  const std::string missing = (dir_ / "absent.bin").string();
  const std::string named = "padload: PADLOAD_HYPER_IMAGE=";

  const auto notCarried = [](const std::string& version) {
    return "padload: bootloader " + version +
           " takes its image through the hyper bootloader, which this build does not carry: set "
           "PADLOAD_HYPER_IMAGE to the hyper bootloader's file (35632 bytes), or build the tool with cmake "
           "-DPADLOAD_HYPER_IMAGE=FILE\n";
  };
  const struct {
    const char* name;
    std::string hyperImage;
    std::string err;
    std::string version = "1.7";
  } cases[] = {
      {"none", "", notCarried("1.7")},
      {"none, 1.4", "", notCarried("1.4"), "1.4"},
      {"none, 1.5", "", notCarried("1.5"), "1.5"},
      {"size", shorter, named + shorter + ": the file has 35631 bytes, the hyper bootloader has 35632\n"},
      {"first bytes", otherStart,
       named + otherStart + ": the file does not begin with the hyper bootloader's start code (10 00 00 01, then 12 "
                            "zero bytes)\n"},
      {"sum", otherSum, named + otherSum + ": the bytes sum to 0x001FB81E, the hyper bootloader's to 0x001FB81D\n"},
      {"not a regular file", directory, named + directory + ": not a regular file\n"},
      {"missing", missing, named + missing + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t type = c.version == "1.7" ? 1 : 0;
    const Outcome o = run({"--version", c.version}, {write(firstGenerationImage(type)).string()}, 35, c.hyperImage);
    EXPECT_EQ(o.toolCode, 1);
    EXPECT_EQ(o.out, "Checking file ... OK\n\n\nAccess to bootloader version:  " + c.version + "\n");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.boxCode, 1);
    EXPECT_NE(o.boxLog.find("box 1: menu answer '1'"), std::string::npos) << o.boxLog;
    EXPECT_EQ(o.boxLog.find("dropped"), std::string::npos) << o.boxLog;
    EXPECT_NE(o.boxLog.find("box 1: started the application (menu answer '1')"), std::string::npos) << o.boxLog;
    EXPECT_FALSE(fs::exists(hyperPad()));
  }
}

// The first generation sends every image unchanged through the hyper
// bootloader, whatever its header. How the box's hyper bootloader reads a
// header other than that of its own hyper.pad is known to nobody: the tool
// says once, before the update, that the shapes differ, and sends the
// image; boxsim's model then decides. Where the model does not take the
// image, its hyper bootloader says so in an ERROR line (one that comes
// short of the bytes it counts on, once the stream has stopped), and the
// tool fails with that reason.
TEST_F(HyperXmodem5Boxsim, AFirstGenerationImageGoesOutWhateverItsHeaderAndTheBoxDecides) {
  const std::string ownTypeByte = "that of the box's own hyper.pad (1 byte, type 0x01)";
  const std::string ownNone = "that of the box's own hyper.pad (none)";
  // Images of other types open the line at another speed and never reach
  // these boxes.
  const struct {
    const char* version;
    Bytes image;
    std::string difference;  // "the image's header (...) differs from ..."
    const char* refusal;     // the box's ERROR line begins so
  } cases[] = {
      {"1.7", pad(0, 0, 0), "(none) differs from " + ownTypeByte, "ERROR: image incomplete: the stream stopped"},
      {"1.9", pad(5, 1, 0x10009), "(5 bytes, type 0x01, id 0x00010009) differs from " + ownTypeByte, "ERROR: "},
      {"1.6", pad(1, 1, 0), "(1 byte, type 0x01) differs from " + ownNone, "ERROR: "},
      {"1.6", pad(5, 0, 0x10006), "(5 bytes, type 0x00, id 0x00010006) differs from " + ownNone, "ERROR: "},
      {"1.5", pad(1, 0, 0), "(1 byte, type 0x00) differs from " + ownNone, "ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + ", header of " + std::to_string(c.image.size() - 60008) + " bytes");
    const std::string path = write(c.image).string();
    const Outcome o = run({"--version", c.version}, {path});
    EXPECT_EQ(o.toolCode, 1);
    const std::string warning = "padload: " + path + ": the image's header " + c.difference +
                                "; the image is sent unchanged, and only the box shows whether its hyper "
                                "bootloader reads it\n";
    EXPECT_TRUE(o.err.starts_with(warning)) << o.err;
    // The box's refusal comes while the image is still going out, or in the
    // wait for its last words.
    const std::string failure = o.err.substr(std::min(warning.size(), o.err.size()));
    EXPECT_TRUE(failure.starts_with("Error \npadload: the box broke the transfer off with its error line: " +
                                    std::string(c.refusal)) ||
                failure == "WaitFor error  536870919\npadload: the box reported an error\n")
        << o.err;
    EXPECT_NE(o.out.find("Start download ...\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
    EXPECT_EQ(o.boxCode, 1);
    EXPECT_NE(o.boxLog.find("box 1: image rejected: "), std::string::npos) << o.boxLog;
    EXPECT_FALSE(fs::exists(hyperPad()));
  }
}

// --- 5.1 and 5.3 -------------------------------------------------------------

TEST_F(HyperXmodem5Boxsim, Xmodem5BoxesProgramExactlyTheImageAndSayStartApplication) {
  const struct {
    const char* version;
    uint32_t id;
  } boxes[] = {{"5.1", 0x50001}, {"5.3", 0x50003}};
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.version);
    fs::remove(received());
    const Bytes image = xmodem5Image(b.id);
    const Outcome o = run({"--version", b.version}, {write(image).string()});
    EXPECT_EQ(o.toolCode, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("100 % transmitted"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Start application         \n\rDone!                   \n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("EEEEE"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with(kOkTail)) << o.out;
    EXPECT_EQ(o.boxCode, 0) << o.boxLog;
    EXPECT_TRUE(readFile(received()) == image);
  }
}

// The box's report ends with one of its texts: the tool shows it as it
// comes and, for any but "Start application", ends with the ERROR banner.
struct ReportCase {
  const char* name;
  std::vector<std::string> box;
  std::vector<std::string> toolOptions;
  uint32_t imageId;
  std::string shown;    // the box's text, echoed on stdout
  std::string err;      // stderr, whole ("|" between outputs that are equally right)
  const char* verdict;  // in boxsim's log
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReportCase> reportCases() {
  return {
      {"DownloadFailed", {"--version", "5.1", "--final-text", "0"}, {}, 0x50001,
       "Download failed! Please try again\n\r", "", "reported final text 0"},
      {"HeaderCrc", {"--version", "5.1", "--final-text", "3"}, {}, 0x50001,
       "Header CRC check failed! Please try again\n\r", "", "reported final text 3"},
      {"HeaderSize", {"--version", "5.3", "--final-text", "5"}, {}, 0x50003,
       "Header size is invalid! Please try again\n\r", "", "reported final text 5"},
      {"NotNewer", {"--version", "5.1", "--final-text", "6"}, {}, 0x50001,
       "This is not a newer software version\n\r", "", "reported final text 6"},
      {"HeaderLength", {"--version", "5.3", "--final-text", "8"}, {}, 0x50003,
       "Header length does not match the file! Please try again\n\r", "", "reported final text 8"},
      // -x lets an image for 5.1 reach a 5.3 box; the procedure sends it as
      // it is, and the box's own check refuses it.
      {"ImageForAnotherBox", {"--version", "5.3"}, {"-x"}, 0x50001, "The software cannot be used with this stb.\n\r",
       "", "image rejected with final text 4"},
      // The box cancels with CAN CAN: the tool stops sending and reads the
      // box's report.
      {"BoxCancels", {"--version", "5.1", "--cancel-at-block", "20"}, {}, 0x50001,
       "Download failed! Please try again\n\r", "padload: TTY: the box cancelled the transfer (blocks acknowledged: 19)\n",
       "transfer cancelled after 19 blocks: cancelled as asked; final text 0"},
      {"HangUpMidTransfer", {"--version", "5.1", "--hangup-after-blocks", "20"}, {}, 0x50001, "",
       // The hang-up shows on the read of the box's answer or on the next
       // block's write; either way it is explained once.
       "Error during read from COM1\n" + kHungUp + "|Error during write to COM\n" + kHungUp,
       "hung up the line as asked after 20 blocks"},
  };
}

class Xmodem5Report : public HyperXmodem5Boxsim, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Xmodem5Report, AnyTextButStartApplicationEndsWithTheErrorBanner) {
  const ReportCase& c = GetParam();
  std::vector<std::string> toolArgs = c.toolOptions;
  toolArgs.push_back(write(xmodem5Image(c.imageId)).string());
  const Outcome o = run(c.box, toolArgs);

  EXPECT_EQ(o.toolCode, 1);
  const size_t shown = o.out.find(c.shown);
  ASSERT_NE(shown, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n" + kErrorBannerStart, shown), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with("Done!                   \n")) << o.out;
  EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
  EXPECT_TRUE(oneOf(c.err, o.err)) << o.err;
  EXPECT_EQ(o.boxCode, 1);
  EXPECT_NE(o.boxLog.find(std::string("box 1: ") + c.verdict), std::string::npos) << o.boxLog;
  EXPECT_FALSE(fs::exists(received()));
}

// A transfer that failed stays a failure whatever the box says next: its
// "Start application" shows without the ERROR banner, and without OK.
TEST_F(HyperXmodem5Boxsim, StartApplicationAfterAFailedTransferIsNoSuccess) {
  const Outcome o = run({"--version", "5.1", "--cancel-at-block", "3", "--final-text", "9"},
                        {write(xmodem5Image(0x50001)).string()});
  EXPECT_EQ(o.toolCode, 1);
  EXPECT_NE(o.out.find("Start application         \n\rDone!                   \n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("EEEEE"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("successfully"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "padload: TTY: the box cancelled the transfer (blocks acknowledged: 2)\n");
  EXPECT_EQ(o.boxCode, 1);
  EXPECT_FALSE(fs::exists(received()));
}

INSTANTIATE_TEST_SUITE_P(, Xmodem5Report, ::testing::ValuesIn(reportCases()),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

}  // namespace
