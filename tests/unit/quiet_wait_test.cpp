// Every wait without a limit tells the operator, once it has heard nothing
// for a while, what it waits for; and again only minutes later.

#include "platform/port/quiet_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "procedures/block_transfer.h"
#include "procedures/compressed_transfer.h"
#include "procedures/generation12_download.h"
#include "procedures/hyper_bootloader.h"
#include "procedures/menu_dialogue.h"
#include "procedures/xmodem_download.h"
#include "serial/open_port.h"
#include "serial/timed_io.h"
#include "serial/xmodem_sender.h"
#include "support/console_capture.h"
#include "support/fake_port.h"
#include "support/xmodem_receiver.h"

namespace padload::test {
namespace {

TEST(QuietWait, NoticeOnceDueThenMinutesApartAndProgressStartsAgain) {
  std::vector<uint32_t> notices;
  // Quiet since 1000 ms, first notice 20000 ms later at 21000; the callback records the quiet
  // milliseconds each notice reports.
  QuietWait quiet(1000, 20000, [&](uint32_t waited) { notices.push_back(waited); });
  EXPECT_EQ(quiet.untilDueMs(1000), 20000u);
  // 19999 ms of quiet is still below the 20000 threshold, so no notice yet.
  quiet.check(20999);
  EXPECT_TRUE(notices.empty());
  // Exactly due: 21000 − 1000 = 20000 ms of quiet gives the first notice, carrying 20000.
  quiet.check(21000);
  quiet.check(21000 + 299999);  // checked often: still one notice
  EXPECT_EQ(notices, std::vector<uint32_t>{20000});
  // Once a notice is given, the next lies 300000 ms (five minutes) ahead, at 321000.
  EXPECT_EQ(quiet.untilDueMs(21000), 300000u);
  // A check that comes late gives one notice for the time it missed, not one per interval.
  quiet.check(1000 + 20000 + 900000);
  // 921000 is 600000 ms past the second due time of 321000, yet only the second notice is added.
  EXPECT_EQ(notices.size(), 2u);
  // Progress restarts the quiet time, so the gap goes back to the first 20000 ms, not five
  // minutes.
  quiet.progressed(2000000);
  quiet.check(2000000 + 19999);
  EXPECT_EQ(notices.size(), 2u);
  // 19999 ms after the progress, 1 ms is left before the next notice.
  EXPECT_EQ(quiet.untilDueMs(2000000 + 19999), 1u);

  // A wait with no callback has nothing due: untilDueMs answers kForever even at its start time.
  QuietWait unwatched(0, 20000, nullptr);
  EXPECT_EQ(unwatched.untilDueMs(0), QuietWait::kForever);
}

// One scenario of a wait that hears nothing: run starts it on the fake line and port, subject is
// how its notice must begin, and firstNoticeS is the seconds its first notice must report, with
// one second of slack.
struct SilentWait {
  const char* name;
  std::function<void(FakeLine&, SerialPort&)> run;
  const char* subject;  // what the notice says is awaited
  uint32_t firstNoticeS;
  size_t notices = 2;  // in 400 s; 1 for a wait that gives up after 120 s
};

const std::vector<uint8_t> kImage(300, 0x42);
const std::string kPath = "image.pad";

ProcedureArgs argsFor(SerialPort& port) { return ProcedureArgs{port, kImage, kPath, 300, 0x50001, false, false, false, 0}; }

// An XMODEM receiver that takes every block and then says nothing more.
void receiverThatFallsSilent(FakeLine& line, std::shared_ptr<XmodemReceiver>& rx) {
  rx = std::make_shared<XmodemReceiver>();
  // The NAK sent 20 ms in asks the sender for the first block before the receiver is attached to
  // the line.
  line.send("\x15", 20);
  rx->attach(line);
}

const SilentWait kSilentWaits[] = {
    {"box never asks for the image", [](FakeLine&, SerialPort& p) { Generation12Download(argsFor(p)); },
     "waiting for the box to send \"Now start download\"", 20},
    {"menu never shows", [](FakeLine&, SerialPort& p) { awaitBoxText(p, "choice!:"); },
     "waiting for the box to send \"choice!:\"", 20},
    {"flash never finished", [](FakeLine&, SerialPort& p) { awaitFlashProgrammed(p); },
     "waiting for the box to send \"finished!\"", 30},
    {"hyper bootloader never wakes", [](FakeLine&, SerialPort& p) { SendViaHyperBootloader(p, kImage, 0); },
     "waiting for the hyper bootloader to answer \"hyperboot\"", 20},
    {"XMODEM receiver silent", [](FakeLine&, SerialPort& p) { XmodemSendImage(p, kImage); },
     "waiting for the box to answer the XMODEM block", 20},
    {"no report after XMODEM",
     [](FakeLine& l, SerialPort& p) {
       // The prompt comes 10 ms in, so the download reaches its XMODEM transfer and then waits for
       // the report.
       l.send("Please start transfer with X modem protocol.\r\n", 10);
       std::shared_ptr<XmodemReceiver> rx;
       receiverThatFallsSilent(l, rx);
       XmodemDownload(argsFor(p));
     },
     "waiting for the box's report on the image", 30},
    {"CTS held on a write without limit",
     [](FakeLine& l, SerialPort& p) {
       // UINT32_MAX / 2 ms is far past the 400 s hang-up, so CTS stays low for the whole test.
       l.ctsLowUntil = UINT32_MAX / 2;
       const std::vector<uint8_t> bytes(5000, 0x55);
       WriteTimed(p, bytes.data(), bytes.size(), 0);
     },
     "waiting for the box to take the bytes sent to it", 30},
    {"box stops taking the byte stream",
     [](FakeLine& l, SerialPort& p) {
       l.ctsLowUntil = UINT32_MAX / 2;
       p.setWriteTimeouts(WriteTimeouts{1, 10});
       SendFileInBlocks(p, std::vector<uint8_t>(20000, 0x42), {});
     },
     "waiting for the box to take the bytes sent to it", 30, 1},
    {"box stops taking the compressed stream",
     [](FakeLine& l, SerialPort& p) {
       l.ctsLowUntil = UINT32_MAX / 2;
       p.setWriteTimeouts(WriteTimeouts{1, 10});
       SendCompressedImage(p, kImage, {.variant = kCompressedForGeneration2});
     },
     // Its limit runs from the first byte the box takes: none, so no limit.
     "waiting for the box to take the bytes sent to it", 30, 2},
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const SilentWait& w, std::ostream* os) { *os << w.name; }

class SilentBox : public testing::TestWithParam<SilentWait> {};

TEST_P(SilentBox, SaysWhatItWaitsForOnceThenMinutesApartUntilTheLineGoes) {
  const SilentWait& w = GetParam();
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakeDevices devices(line);
  ConsoleCapture console;
  PortHandle port = OpenPort(1, {.baudRate = 115200, .unlimitedWrites = true});
  ASSERT_TRUE(port);
  // 400 s of silence: the first notice and one more, 300 s later.
  line->hangUpAt(clock.nowMs() + 400000);
  // Returns once the wait ends; a wait without a limit ends at the 400 s hang-up.
  w.run(*line, *port);

  // The device is COM1's: /dev/ttyS0, or \\.\COM1 on Windows.
  const std::regex notice("padload: \\S+: (waiting for [^\\n]*), nothing for ([0-9]+) s; the box may be "
                          "switched off, the cable loose or on another port; Ctrl-C ends the run and restores the "
                          "port\\n");
  // Group 1 holds what is awaited and group 2 the quiet seconds; each match in standard error is
  // one notice.
  std::vector<std::smatch> found;
  for (auto it = std::sregex_iterator(console.err.begin(), console.err.end(), notice); it != std::sregex_iterator();
       ++it)
    found.push_back(*it);
  ASSERT_EQ(found.size(), w.notices) << console.err;
  EXPECT_TRUE(found[0][1].str().starts_with(w.subject)) << found[0][1];
  const unsigned first = std::stoul(found[0][2].str());
  EXPECT_GE(first, w.firstNoticeS);
  EXPECT_LE(first, w.firstNoticeS + 1);
  if (w.notices > 1) {
    // The second notice follows at least 300 s after the first, such as 20 s and then 320 s.
    EXPECT_GE(std::stoul(found[1][2].str()), first + 300);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWaitWithoutLimit, SilentBox, testing::ValuesIn(kSilentWaits),
                         [](const testing::TestParamInfo<SilentWait>& info) {
                           // Characters other than letters and digits become '_', so "box never
                           // asks for the image" gives box_never_asks_for_the_image as the test's
                           // name.
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace padload::test
