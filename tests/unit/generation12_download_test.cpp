/*
 * Runs Generation12Download against a scripted fake box on a virtual clock and checks which bytes
 * reached it, through an XMODEM receiver attached to the fake line. Every test starts from a PAD
 * image of three sections (100, 0 and 250 data bytes) under id 0x180002, also stored in a
 * temporary file. Before the call, the box's prompt and NAK are scheduled. The receiver's logged
 * packets give the received data, and the captured console and the port's open state show how the
 * run ended.
 */
#include "procedures/generation12_download.h"

#include <gtest/gtest.h>

#include "console_capture.h"
#include "fake_port.h"
#include "image/pad_format.h"
#include "pad_images.h"
#include "test_files.h"
#include "xmodem_receiver.h"

namespace padload::test {
namespace {

// Expected console line, printed once after the transfer and again after programming.
const std::string kDone = "Done!                   \n";

class Generation12Test : public testing::Test {
protected:
  Generation12Test() {
    const uint32_t lengths[] = {100, 0, 250};
    const auto payload = makeSectionedPayload(0x180002, lengths, 7);
    image = makePad(payload, 5, 0x10, 0x180002);
    path = dir.path("gen12.pad");
    writeFile(path, image);
    rx.attach(*line);
  }

  // The box asks for the image, then reports the end of programming.
  void boxAsksAndFinishes(const std::string& finish) {
    // Times are virtual milliseconds; the NAK at 600 ms is what opens the XMODEM transfer.
    line->send("Now start download\r\n", 500);
    line->send("\x15", 600);
    const auto original = line->onWrite;
    // Chains onto the receiver's write hook so packets are still logged; the finish text follows
    // 3000 ms after a one-byte packet arrives, the end of the transfer.
    line->onWrite = [this, original, finish](FakeLine& l, std::span<const uint8_t> bytes) {
      original(l, bytes);
      if (!rx.packets.empty() && rx.packets.back().size() == 1) l.send(finish, 3000);
    };
  }

  int download(uint32_t id, bool patch) {
    // Only the id and the patch flag vary between tests; the other fields stay fixed.
    const ProcedureArgs args{port, image, path, static_cast<uint32_t>(image.size() - 5), id, false, false, patch, 0};
    return Generation12Download(args);
  }

  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
  XmodemReceiver rx;
  TempDir dir;
  std::vector<uint8_t> image;
  std::string path;
};

TEST_F(Generation12Test, SendsTheFileAsStoredAndWaitsForTheFlash) {
  boxAsksAndFinishes("\r\nfinished!\r\n");
  // Zero means success, and the port is left open for the caller.
  EXPECT_EQ(download(0x180002, false), 0);

  const auto data = rx.data();
  ASSERT_GE(data.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), data.begin()));
  EXPECT_NE(console.out.find("100 % transmitted\r"), std::string::npos);
  const std::string tail = kDone + "Programming the flash memory..." + kDone;
  EXPECT_EQ(console.out.substr(console.out.size() - tail.size()), tail);
  EXPECT_TRUE(port.isOpen());
}

TEST_F(Generation12Test, PatchedCopyCarriesTheBoxIdEverywhere) {
  boxAsksAndFinishes("finished!\r\n");
  EXPECT_EQ(download(0xC0006, true), 0);

  auto expected = image;
  forEachSection(expected, [&](size_t at) { writeBigEndian32(&expected[at + kSectionIdOffset], 0xC0006); });
  writeBigEndian32(&expected[5], 0xC0006);
  const auto data = rx.data();
  ASSERT_GE(data.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
  // The sections at 9, 157 (after 100 data bytes) and 205 (after none).
  EXPECT_EQ(readBigEndian32(&data[9 + 16]), 0xC0006u);
  EXPECT_EQ(readBigEndian32(&data[205 + 16]), 0xC0006u);
  // The byte sum is sent as it was.
  EXPECT_TRUE(std::equal(image.end() - 4, image.end(), data.begin() + static_cast<long>(image.size()) - 4));
}

TEST_F(Generation12Test, BoxErrorWhileProgrammingFailsAndClosesThePort) {
  boxAsksAndFinishes("ERROR: flash write\n");
  EXPECT_EQ(download(0x180002, false), 1);
  EXPECT_NE(console.out.find("\n\nERROR: flash write\n\n\n"), std::string::npos);
  // A box error returns 1 and closes the port; the error lines are compared exactly, number
  // included.
  EXPECT_EQ(console.err, "WaitFor error  536870919\npadload: the box reported an error\n");
  EXPECT_FALSE(port.isOpen());
}

// A box that cancels (CAN CAN) is heard: the tool sends nothing more,
// shows the box's reason and fails; a box that says nothing after its
// cancel is not waited for without end.
TEST_F(Generation12Test, ACancellingBoxIsHeardAndTheRunFails) {
  const struct {
    const char* name;
    std::string reason;
    std::string err;
    bool portOpen;
  } cases[] = {
      {"reason given", "ERROR: download cancelled\r\n",
       "padload: /dev/fake: the box cancelled the transfer (blocks acknowledged: 1)\n"
       "WaitFor error  536870919\npadload: the box reported an error\n",
       false},
      {"nothing said", "", "padload: /dev/fake: the box cancelled the transfer (blocks acknowledged: 1)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh line and port, so the fixture's port, still bound to the first line,
    // is not used here.
    line = std::make_shared<FakeLine>(clock);
    FakePort box(line);
    ConsoleCapture out;
    rx = XmodemReceiver{};
    rx.attach(*line);
    // The box acknowledges block 1 and answers block 2 with two CAN bytes and the reason, hence
    // blocks 1 and 2 seen and one acknowledged.
    rx.script = {{"\x06"}, {"\x18\x18" + c.reason, 10}};
    line->send("Now start download\r\n", 500);
    line->send("\x15", 600);
    const ProcedureArgs args{box, image, path, static_cast<uint32_t>(image.size() - 5), 0x180002, false, false, false, 0};
    const uint32_t start = clock.nowMs();

    EXPECT_EQ(Generation12Download(args), 1);

    EXPECT_EQ(rx.blockNumbers(), (std::vector<int>{1, 2}));
    if (!c.reason.empty()) {
      EXPECT_NE(out.out.find("ERROR: download cancelled\r\n"), std::string::npos) << out.out;
    }
    EXPECT_EQ(out.out.find("Programming the flash memory"), std::string::npos) << out.out;
    EXPECT_EQ(out.err, c.err);
    // Without a reason, the port stays open and no box error is printed; either way the virtual
    // clock must show the run ended within 10 s.
    EXPECT_EQ(box.isOpen(), c.portOpen);
    EXPECT_LT(clock.nowMs() - start, 10000u);
  }
}

// The file named on the command line may change after the check; the box
// gets the bytes that were checked, patched or not.
TEST_F(Generation12Test, SendsTheCheckedBytesNotWhatTheFileHoldsNow) {
  // The image's own id is 0x180002, so the patched copy equals the unpatched one, and both must
  // match the bytes prepared at setup.
  for (const bool patch : {false, true}) {
    SCOPED_TRACE(patch);
    rx.packets.clear();
    boxAsksAndFinishes("finished!\r\n");
    // Overwrites the file after setup, so any reread would send 0xEE bytes instead of the image.
    writeFile(path, std::vector<uint8_t>(image.size(), 0xEE));
    EXPECT_EQ(download(0x180002, patch), 0);
    const auto data = rx.data();
    ASSERT_GE(data.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), data.begin()));
  }
}

}  // namespace
}  // namespace padload::test
