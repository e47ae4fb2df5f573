// The real `update` against boxsim's packet loaders over a pseudo-terminal:
// the kinds of image, the versions with and without compression, refused
// packets, the size limits and the flash status failures. boxsim compares
// what it expanded with the payload of the tool's file and writes it out.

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

#include "pad_images.h"
#include "process.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Process;
using Bytes = std::vector<uint8_t>;

using padload::test::kBinaryDir;
using padload::test::kBoxsim;
constexpr int kLimitMs = 60000;

constexpr uint8_t kFlashMark[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x20, 0x00};
constexpr uint8_t kBootMark[8] = {0x00, 0x00, 0x1F, 0x38, 0x16, 0x00, 0x00, 0x00};

enum class Fill { Text, Random, SixBits };

// A payload of `size` bytes with `mark` at `at`. Text compresses well,
// random data not at all, six-bit symbols to about three quarters.
Bytes payload(size_t size, Fill fill = Fill::Text, const uint8_t* mark = kFlashMark, size_t at = 0x4000) {
  Bytes b(size);
  std::mt19937 random(42);
  for (size_t i = 0; i < size; ++i) {
    switch (fill) {
      case Fill::Text:
        b[i] = uint8_t("a box on the bench "[i % 19] + (i / 5000) % 5);
        break;
      case Fill::Random:
        b[i] = uint8_t(random());
        break;
      case Fill::SixBits:
        b[i] = uint8_t(random() % 64);
        break;
    }
  }
  if (mark) std::copy(mark, mark + 8, b.begin() + long(at));
  return b;
}

Bytes factorySettings() {
  Bytes b = payload(3000, Fill::Text, nullptr);
  b[0] = 'K';
  b[1] = 'V';
  return b;
}

struct Case {
  const char* name;
  std::vector<std::string> box;
  std::string program = "update";
  std::vector<std::string> tool;  // options before the image
  Bytes payload;
  uint32_t id;
  int toolCode;
  std::vector<std::string> out;  // each on stdout, in this order
  std::string err;               // how the tool's stderr ends (empty: nothing on it)
  std::string verdict;           // in boxsim's log
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kAccessed = "bootloader accessed, check version\n";
const std::string kProgrammed =
    " no errors\nerasing flash, please wait... no errors\nflashing image, please wait... ready.\n";
const std::string kOk = "Download successfully finished. (com port: 2)\n\n";

std::vector<Case> cases() {
  return {
      // Every loader version with a flash application; 10.0 takes it as it
      // is, the others compressed behind the lead.
      {"Loader10", {"--version", "10.0"}, "update", {}, payload(70000, Fill::Text, kFlashMark, 0x10000), 0xA0000, 0,
       {kAccessed, "sending flashimage\n", kProgrammed, kOk}, "", "(70000 on the line) ->"},
      {"Loader11", {"--version", "11.1"}, "update", {}, payload(200000), 0xB0001, 0,
       {kAccessed, "sending flashimage\n", kProgrammed, kOk}, "", "bzip2 behind the lead"},
      {"Loader12", {"--version", "12.3"}, "update", {}, payload(120000), 0xC0003, 0,
       {kAccessed, "sending flashimage\n", kProgrammed, kOk}, "", "bzip2 behind the lead"},
      {"FactorySettings", {"--version", "12.0"}, "update", {"-t", "F"}, factorySettings(), 0xC0000, 0,
       {kAccessed, "sending factory settings\n", kProgrammed, kOk}, "", "factory settings received intact"},
      // The quiet variant's kinds.
      {"RamApplication", {"--version", "12.2"}, "KVRupdate", {"-t", "R"}, payload(20000), 0xC0002, 0,
       {kAccessed, kOk}, "", "image for RAM received intact"},
      {"BootImageInRam", {"--version", "11.0"}, "KVRupdate", {"-t", "c"}, payload(20000), 0xB0000, 0,
       {kAccessed, kOk}, "", "image for RAM received intact"},
      {"BootImageInFlash", {"--version", "12.1"}, "KVRupdate", {"-t", "B"},
       payload(5000, Fill::Text, kBootMark, 0), 0xC0001, 0, {kProgrammed, kOk}, "", "boot image received intact"},
      {"DownloadImage", {"--version", "12.1"}, "KVRupdate", {"-t", "S"}, payload(5000, Fill::Text, kFlashMark, 0),
       0xC0001, 0, {kAccessed, "sending flashimage\n", kProgrammed, kOk}, "", "software-download image received"},
      {"DownloadImageNeedsTheQuietTool", {"--version", "12.1"}, "update", {"-t", "S"},
       payload(5000, Fill::Text, kFlashMark, 0), 0xC0001, 1, {"Error, wrong image parameter\n"},
       "padload: -t S: this program takes A (flash application) and F (factory settings); R, B, C and S are taken "
       "under its quiet name, KVRupdate\n",
       // The tool leaves right after its first keyword, which may or may
       // not have reached the box by then: no keyword, no one to answer it,
       // or no command after it.
       ": the tool "},
      // Refused packets: taken on the next send, or the transfer ends
      // after the 51st send of one packet.
      {"RefusedPackets", {"--version", "12.1", "--reject-every", "30", "--reject-times", "50"}, "update", {},
       payload(100000), 0xC0001, 0, {kProgrammed, kOk}, "", "refused as asked"},
      {"PacketRefusedTooOften", {"--version", "10.0", "--reject-every", "4", "--reject-times", "51"}, "update", {},
       payload(20000), 0xA0000, 1, {"sending flashimage\n", "error updating image\n"},
       "padload: TTY: packet 4 of 80 was sent 51 times without being accepted (last answer: 0x15, 0x00 accepts); the "
       "tool gives up after that many tries\n",
       "transfer broken off after 3 packets, 51 refused as asked: the tool"},
      // The size limits on the line: 10.0 takes 901,120 bytes as they are,
      // 11.x and 12.x 344,060 compressed.
      {"Loader10AtItsLimit", {"--version", "10.0"}, "update", {}, payload(901120, Fill::Random), 0xA0000, 0,
       {kProgrammed, kOk}, "", "(901120 on the line) ->"},
      {"Loader10AboveItsLimit", {"--version", "10.0"}, "update", {}, payload(901121, Fill::Random), 0xA0000, 1,
       {"Filelength exceeds maximum length (compressed size=901121, max=901120)\n", "error updating image\n"}, "",
       "told to expect 0 bytes"},
      {"Loader12CompressedAboveItsLimit", {"--version", "12.2"}, "update", {}, payload(600000, Fill::SixBits),
       0xC0002, 1, {"Filelength exceeds maximum length (compressed size=", "error updating image\n"}, "",
       "told to expect 0 bytes"},
      {"Loader11Incompressible", {"--version", "11.0"}, "update", {}, payload(100000, Fill::Random), 0xB0000, 1,
       {"error compressing file -8\n", "error updating image\n"},
       "padload: the image does not get smaller when compressed, and this packet loader takes flash applications "
       "only compressed\n",
       "no transfer command came"},
      // The flash status failures.
      {"DataRefused", {"--version", "12.1", "--status-failure", "check"}, "update", {}, payload(30000), 0xC0001, 1,
       {"Error erasing flash -> exit\n", "error updating image\n"},
       "padload: TTY: the box answered 0xE1 where 0x04 (data received intact) was due\n",
       "reported the received data as faulty"},
      {"EraseFails", {"--version", "12.1", "--status-failure", "erase"}, "update", {}, payload(30000), 0xC0001, 1,
       {"erasing flash, please wait... Error erasing flash -> exit: e2\n", "error updating image\n"},
       "padload: TTY: the box answered 0xE2 where 0x05 (flash erased) was due\n",
       "reported an erase failure"},
      {"WriteFails", {"--version", "12.1", "--status-failure", "write"}, "update", {}, payload(30000), 0xC0001, 1,
       {"flashing image, please wait... Error writing image -> exit\n", "error updating image\n"},
       "padload: TTY: the box answered 0xE3 where 0x06 (image written) was due\n",
       "reported a write failure"},
      // Parity: the image found in the loader table asks for it; -8 runs
      // the line without, for a box whose UART has none.
      {"HandshakeForABoxWithHandshake", {"--version", "12.1", "--uart", "cts"}, "update", {"-8"}, payload(30000),
       0xC0001, 0, {kProgrammed, kOk}, "", "received intact"},
      {"HandshakeForABoxWithParity", {"--version", "12.1"}, "update", {"-8"}, payload(30000), 0xC0001, 1,
       {}, "padload: TTY: the line was hung up (device removed?)\n",
       "the tool runs the line with CTS flow control"},
      {"ParityForABoxWithout", {"--version", "11.1", "--uart", "plain"}, "update", {}, payload(30000), 0xB0001, 1,
       {}, "padload: TTY: the line was hung up (device removed?)\n",
       "the tool runs the line with parity, but this box expects none"},
      // Ids: the loader's version code must be the image id, unless -x.
      {"WrongId", {"--version", "12.1", "--report-version", "12.2"}, "update", {}, payload(30000), 0xC0001, 1,
       {kAccessed, "error -> wrong hardware IDs  (0x000c0001)\n"},
       "padload: the image's id 0x000C0001 is that of bootloader 12.1, the box runs 12.2 (0x000C0002); use the image "
       "made for this box, or -x to send this one as it is\n",
       "no transfer command came"},
      {"UnsupportedVersionWithPatch", {"--version", "12.1", "--report-version", "13.0"}, "update", {"-x"},
       payload(30000), 0xC0001, 1, {kAccessed, "unsupported software id -> exit (0x000c0001)\n"},
       "Bootloader version not supported:  d0000\n"
       "padload: TTY: the packet loader reports version 13.0; this tool knows 10.0, 11.0, 11.1 and 12.0 to 12.3\n",
       "no transfer command came"},
  };
}

class PacketLoaderBoxsim : public ::testing::TestWithParam<Case> {
protected:
  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

// boxsim's lines and the tool's on the shared standard error, apart; the
// line's name (`link`) in the tool's lines as TTY.
void splitErr(const std::string& err, const std::string& link, std::string& boxLog, std::string& toolErr) {
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(from, end - from);
    (line.starts_with("boxsim: ") ? boxLog : toolErr) += line;
    from = end;
  }
  for (size_t at = toolErr.find(link); at != std::string::npos; at = toolErr.find(link)) toolErr.replace(at, link.size(), "TTY");
}

TEST_P(PacketLoaderBoxsim, ConsoleExitCodesAndTheImageTheBoxGot) {
  const Case& c = GetParam();
  const fs::path image = temp_.write("image.pad", padload::makePad(c.payload, 5, 0x04, c.id));
  const fs::path out = dir_ / "out.bin";

  // boxsim starts the tool, so it knows when the tool is gone and which
  // image file the tool was given. The tool's line is the link, which goes
  // with a hang-up: a reopen cannot reach another test's pseudo-terminal.
  const std::string link = (dir_ / "tty").string();
  std::vector<std::string> args = {kBoxsim, "--link", link, "--out", out.string(), "--timeout", "50"};
  args.insert(args.end(), c.box.begin(), c.box.end());
  args.insert(args.end(), {"--", kBinaryDir + "/" + c.program, "-p", "2"});
  args.insert(args.end(), c.tool.begin(), c.tool.end());
  args.push_back(image.string());
  Process box(args);
  // The quiet tool waits for Enter after a failure.
  box.type("\n");
  box.closeInput();
  const int boxCode = box.exitCode(kLimitMs);
  std::string boxLog, toolErr;
  splitErr(box.err, link, boxLog, toolErr);

  EXPECT_NE(boxLog.find("tool exited with status " + std::to_string(c.toolCode) + "\n"), std::string::npos)
      << boxLog << box.out << toolErr;
  size_t at = 0;
  for (const std::string& part : c.out) {
    at = box.out.find(part, at);
    EXPECT_NE(at, std::string::npos) << "missing on stdout: " << part << "\nstdout:\n" << box.out;
  }
  // A box that breaks off at the keyword may hang up while the keyword
  // still goes out: the tool's last line is the hang-up either way.
  if (c.err.empty()) {
    EXPECT_EQ(toolErr, "");
  } else {
    EXPECT_TRUE(toolErr.ends_with(c.err)) << toolErr;
  }
  if (c.toolCode != 0) {
    EXPECT_EQ(box.out.find("successfully"), std::string::npos);
  }
  EXPECT_NE(boxLog.find(c.verdict), std::string::npos) << boxLog;
  EXPECT_EQ(boxCode, c.toolCode == 0 ? 0 : 1) << boxLog;
  if (c.toolCode == 0) {
    std::ifstream in(out, std::ios::binary);
    const Bytes got{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(got == c.payload) << "received " << got.size() << " bytes of " << c.payload.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PacketLoaderBoxsim, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
