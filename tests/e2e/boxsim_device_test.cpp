// boxsim on a "serial device": two pseudo-terminals joined by socat stand
// for two adapters and a null-modem cable. boxsim opens one end as its
// device, the tool the other as its COM port. socat carries bytes only, not
// speed or parity, so what is checked is the whole update byte for byte.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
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

using padload::test::kBoxsim;
using padload::test::kUpdate;
constexpr int kToolLimitMs = 60000;
constexpr int kBoxLimitMs = 60000;
const std::string kOkTail = "Download successfully finished. (com port: 2)\n\n";
const std::string kDeviceNote = "boxsim: on a serial device the tool's line settings are out of sight";

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

Bytes randomPad(uint32_t headerSize, uint8_t type, uint32_t id, size_t payloadSize) {
  std::mt19937 random(payloadSize + type);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes payload(payloadSize);
  for (uint8_t& b : payload) b = uint8_t(byte(random));
  return padload::makePad(payload, headerSize, type, id);
}

// An image of type 0x10 whose payload is a chain of sections carrying the
// id, as the XMODEM bootloaders take it.
Bytes sectionedPad(uint32_t id) {
  const std::vector<uint32_t> sections = {3000, 60000, 2000};
  return padload::makePad(padload::makeSectionedPayload(id, sections, 11), 5, 0x10, id);
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BoxsimDevice : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string socat = findInPath("socat");
    if (socat.empty()) GTEST_SKIP() << "socat is not installed (scripts/setup.sh installs it)";
    fs::create_directories(dir_ / "work");
    cable_ = std::make_unique<Process>(std::vector<std::string>{
        socat, "pty,raw,echo=0,link=" + boxEnd().string(), "pty,raw,echo=0,link=" + toolEnd().string()});
    // socat makes both links before it relays; give it a few seconds.
    for (int i = 0; i < 500 && !(fs::exists(boxEnd()) && fs::exists(toolEnd())); ++i) poll(nullptr, 0, 10);
    ASSERT_TRUE(fs::exists(boxEnd()) && fs::exists(toolEnd())) << "socat made no pseudo-terminals";
  }
  void TearDown() override { cable_.reset(); }

  fs::path boxEnd() const { return dir_ / "box-end"; }
  fs::path toolEnd() const { return dir_ / "tool-end"; }
  fs::path received() const { return dir_ / "out.pad"; }
  fs::path write(const Bytes& bytes) { return temp_.write("image.pad", bytes); }
  std::vector<std::string> boxsim(const std::string& version) const {
    return {kBoxsim, "--device", boxEnd().string(), "--version", version, "--out", received().string(),
            "--timeout", "50"};
  }
  // The tool in its own working directory (where a first-generation run
  // writes hyper.pad), on the cable's other end; boxsim reads the tool's
  // arguments past env's.
  std::vector<std::string> tool(const fs::path& image) const {
    return {"/usr/bin/env", "-C", (dir_ / "work").string(), kUpdate, "-p", "2", image.string()};
  }
  std::vector<std::string> toolPort() const {
    return {"PADLOAD_COM2=" + toolEnd().string(), "PADLOAD_HYPER_IMAGE=" PADLOAD_HYPER_STANDIN};
  }

  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
  std::unique_ptr<Process> cable_;
};

struct DeviceCase {
  const char* name;
  const char* version;
  Bytes image;
  bool boxsimStartsTool;  // with a command after "--", else the tool is started beside it
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceUpdate : public BoxsimDevice, public ::testing::WithParamInterface<DeviceCase> {};

// An XMODEM box, a menu box taking a compressed stream, and a first
// generation box that changes its speed after the menu and gets the hyper
// bootloader first: each takes exactly the image, and boxsim says once that
// the tool's settings are not checked.
TEST_P(DeviceUpdate, TheBoxReceivesExactlyTheImage) {
  const DeviceCase& c = GetParam();
  const fs::path image = write(c.image);
  std::vector<std::string> box = boxsim(c.version);
  int toolCode = -1;
  std::string toolOut, boxLog;
  int boxCode = -1;
  if (c.boxsimStartsTool) {
    box.push_back("--");
    for (const std::string& arg : tool(image)) box.push_back(arg);
    Process both(box, toolPort());
    both.closeInput();
    boxCode = both.exitCode(kBoxLimitMs);
    toolOut = both.out;
    boxLog = both.err;
    toolCode = boxLog.find("boxsim: tool exited with status 0\n") != std::string::npos ? 0 : 1;
  } else {
    Process boxsimAlone(box);
    // Its device's path is its only line on standard output.
    ASSERT_TRUE(boxsimAlone.collect("\n", kBoxLimitMs));
    EXPECT_EQ(boxsimAlone.out, boxEnd().string() + "\n");
    Process update(tool(image), toolPort());
    update.closeInput();
    toolCode = update.exitCode(kToolLimitMs);
    toolOut = update.out + update.err;
    boxCode = boxsimAlone.exitCode(kBoxLimitMs);
    boxLog = boxsimAlone.err;
  }
  EXPECT_EQ(toolCode, 0) << toolOut << boxLog;
  EXPECT_TRUE(toolOut.ends_with(kOkTail)) << toolOut;
  EXPECT_EQ(boxCode, 0) << boxLog;
  const size_t note = boxLog.find(kDeviceNote);
  EXPECT_NE(note, std::string::npos) << boxLog;
  EXPECT_EQ(boxLog.find(kDeviceNote, note + 1), std::string::npos) << boxLog;
  EXPECT_TRUE(readFile(received()) == c.image) << "the box's image differs from the one sent";
  EXPECT_FALSE(fs::exists(dir_ / "work" / "hyper.pad"));
}

INSTANTIATE_TEST_SUITE_P(
    , DeviceUpdate,
    ::testing::Values(
        DeviceCase{"Xmodem24_2", "24.2", sectionedPad(0x180002), false},
        DeviceCase{"MenuCompressed4_2", "4.2", randomPad(5, 4, 0x40002, 120000), true},
        DeviceCase{"HyperAfterSpeedChange1_9", "1.9", randomPad(1, 1, 0, 30000), true}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// The device is boxsim's alone while it plays the box: a second boxsim on it
// is refused with the reason, as a terminal program would be.
TEST_F(BoxsimDevice, ASecondOpenerIsRefused) {
  Process first(boxsim("24.2"));
  ASSERT_TRUE(first.collect("\n", kBoxLimitMs));
  Process second(boxsim("24.2"));
  EXPECT_EQ(second.exitCode(kBoxLimitMs), 1);
  EXPECT_NE(second.err.find("cannot open the box's device: " + boxEnd().string() + ": held by another process"),
            std::string::npos)
      << second.err;
}

}  // namespace
