/*
 * Tests the menu-driven procedures (the 2.0 update, the type 4 and 5 menu downloads, the dated
 * Irdeto download and the satellite start) against a fake serial line on a virtual clock. MenuBox
 * plays the box: it sends the menu prompt, answers the first write with a file prompt, counts
 * every later byte and sends its closing words when the count is reached. Table tests build a new
 * FakeLine and FakePort for each row, so written bytes, speed and open state start fresh each
 * time; single-run tests use the fixture's line. Each test checks the menu answer byte, the bytes
 * after it, the switch to 115200 bit/s, the console text and whether the port is left open.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "procedures/byte_code.h"
#include "procedures/dated_irdeto_download.h"
#include "procedures/generation2_update.h"
#include "procedures/menu_download.h"
#include "procedures/satellite_update.h"
#include "platform/port/port_errors.h"
#include "support/console_capture.h"
#include "support/fake_port.h"

namespace padload::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A menu bootloader: shows "choice!:", asks for the file after the menu
// answer, and says `afterStream` ("finished!") once `expectedBytes` bytes
// have come after the answer (never, when 0). `duringStream` is sent after
// the first block.
struct MenuBox {
  // Counts only bytes after the menu answer; 0 means the box never sends afterStream.
  size_t expectedBytes = 0;
  std::string duringStream;
  std::string afterStream = "\r\nfinished!\r\n";
  // The first write, whatever its size, is taken as the menu answer; every later write counts as
  // stream.
  bool answered = false;
  size_t received = 0;

  void attach(FakeLine& line) {
    line.send("\r\nMenu ... choice!:", 10);
    // Replaces any earlier handler; the compression test wraps this one and calls it first.
    line.onWrite = [this](FakeLine& l, std::span<const uint8_t> bytes) {
      if (!answered) {
        answered = true;
        l.send("\r\nfile:", 20);
        return;
      }
      // Sent on the first stream write, before received grows, so it arrives while the tool is
      // still sending.
      if (received == 0 && !duringStream.empty()) l.send(duringStream);
      received += bytes.size();
      // The reply goes out only when the running count lands exactly on expectedBytes, e.g. 5 + 9
      // + 25000 + 4 = 25018 in the dated download test.
      if (expectedBytes != 0 && received == expectedBytes) l.send(afterStream, 100);
    };
  }
};

class MenuProcedureTest : public testing::Test {
protected:
  // The line starts at the menu's opening speed, so a test can see the change to 115200.
  MenuProcedureTest() { line->settings.baudRate = 38400; }

  ProcedureArgs args(const Bytes& image, bool compressed = false, bool compressHere = false) {
    return ProcedureArgs{port, image, path, static_cast<uint32_t>(image.size() - 5), 0x40015,
                         compressed, compressHere, false, 0};
  }
  // What went out after the menu answer.
  Bytes stream() const {
    // Needs at least the answer byte on the line; that byte is dropped.
    Bytes all = line->written;
    return Bytes(all.begin() + 1, all.end());
  }

  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
  MenuBox box;
  std::string path = "image.pad";
};

// Shared by several tests, which pass its size less 5 as the image size.
const Bytes kImage = makePad(Bytes(3000, 0x21), 5, 0x04, 0x40015);

TEST_F(MenuProcedureTest, SizeLimitsAtTheBoundary) {
  const struct {
    const char* name;
    ProcedureFn procedure;
    uint32_t imageSize;
    bool refused;
    const char* bootloader;
  } cases[] = {
      {"2.0 at the limit", UpdateBootloader20, 1900544 + 8, false, "2.0"},
      {"2.0 one more", UpdateBootloader20, 1900544 + 9, true, "2.0"},
      {"4.x at the limit", MenuDownloadType4, 1835008 + 8, false, "4.x"},
      {"4.x one more", MenuDownloadType5, 1835008 + 9, true, "4.x"},
      {"size below 8 wraps", MenuDownloadType4, 4, true, "4.x"},
  };
  // Reported size is imageSize - 8 as uint32_t: 1900544 + 8 gives exactly the 2.0 limit and is
  // accepted, + 9 is one over; 4 - 8 wraps to 4294967292, above any limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line = std::make_shared<FakeLine>(clock);
    FakePort fresh(line);
    ConsoleCapture out;
    line->send("choice!:");
    ProcedureArgs a{fresh, kImage, path, c.imageSize, 0x40015, false, false, false, 0};
    // Every row returns 1: refused rows stop at the size check, accepted rows wait in vain for the
    // file prompt.
    EXPECT_EQ(c.procedure(a), 1);  // the box never asks for the file
    EXPECT_FALSE(fresh.isOpen());
    if (c.refused) {
      char expected[256];
      std::snprintf(expected, sizeof expected,
                    "\n\nThe image size of %li bytes exceeds the limit of %li bytes \nsupported by bootloader "
                    "version %s!\nTry to restart the application and abort.\n\n",
                    static_cast<long>(static_cast<uint32_t>(c.imageSize - 8)),
                    c.procedure == UpdateBootloader20 ? 1900544L : 1835008L, c.bootloader);
      EXPECT_EQ(out.err, expected);
      // A refused run writes the single byte '1' and nothing else.
      EXPECT_EQ(line->writtenText(), "1");
    } else {
      EXPECT_NE(line->writtenText(), "1");
      EXPECT_EQ(out.err.find("exceeds"), std::string::npos);
    }
  }
}

// -2 alone: the image is already compressed and goes out as it is; -c (with
// or without -2) compresses here; neither: 2.0 packs it, 4.x compresses it.
TEST_F(MenuProcedureTest, MenuAnswerAndTransferByCompressionOptions) {
  enum class Sent { Packed, Unchanged, Compressed };
  const struct {
    const char* name;
    ProcedureFn procedure;
    bool compressed, compressHere;
    char answer;
    Sent sent;
  } cases[] = {
      {"2.0 plain", UpdateBootloader20, false, false, '3', Sent::Packed},
      {"2.0 -2", UpdateBootloader20, true, false, '7', Sent::Unchanged},
      {"2.0 -c", UpdateBootloader20, true, true, '7', Sent::Compressed},
      {"4.x plain", MenuDownloadType4, false, false, '7', Sent::Compressed},
      {"4.x -2", MenuDownloadType4, true, false, '7', Sent::Unchanged},
      {"4.x -c", MenuDownloadType5, true, true, '7', Sent::Compressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line = std::make_shared<FakeLine>(clock);
    FakePort fresh(line);
    ConsoleCapture out;
    MenuBox menu;
    menu.attach(*line);
    // The box says "finished!" after the first write of the stream; the
    // check of what went out is below.
    line->onWrite = [&menu, inner = line->onWrite](FakeLine& l, std::span<const uint8_t> bytes) {
      inner(l, bytes);
      if (menu.received > 0 && menu.received == bytes.size()) l.send("finished!", 5000);
    };
    ProcedureArgs a{fresh, kImage, path, static_cast<uint32_t>(kImage.size() - 5), 0x40015,
                    c.compressed, c.compressHere, false, 0};
    EXPECT_EQ(c.procedure(a), 0) << out.err;
    EXPECT_TRUE(fresh.isOpen());
    EXPECT_EQ(line->settings.baudRate, 115200u);
    const Bytes sent(line->written.begin() + 1, line->written.end());
    EXPECT_EQ(line->written.front(), c.answer);
    switch (c.sent) {
      case Sent::Unchanged:
        EXPECT_EQ(sent, kImage);
        break;
      case Sent::Packed: {
        BytePacker packer;
        size_t consumed = 0;
        // Twice the input is room enough for the packer's output; the buffer is then cut to the
        // length pack returns.
        Bytes packed(kImage.size() * 2);
        packed.resize(packer.pack(kImage, consumed, packed));
        EXPECT_EQ(sent, packed);
        break;
      }
      case Sent::Compressed:
        // The compressed data follows a prefix of 5 bytes for 2.0 and 9 for 4.x, and begins with
        // the bzip2 magic "BZh".
        EXPECT_EQ(std::string(sent.begin() + (c.procedure == UpdateBootloader20 ? 5 : 9),
                              sent.begin() + (c.procedure == UpdateBootloader20 ? 8 : 12)),
                  "BZh");
        break;
    }
    EXPECT_NE(out.out.find("Start download ...\n"), std::string::npos);
    EXPECT_TRUE(out.out.ends_with("Done!                   \nProgramming the flash memory...Done!                   \n"))
        << out.out;
  }
}

TEST(DatedIrdetoRecords, DateStampAndAnnouncement) {
  const struct {
    LocalTime time;
    std::array<uint8_t, 5> stamp;
  } cases[] = {
      {{2003, 1, 1, 12, 34, 56}, {0xCD, 0xA0, 0x12, 0x34, 0x56}},
      {{2003, 3, 1, 0, 0, 0}, {0xCD, 0xDB, 0x00, 0x00, 0x00}},
      {{2000, 2, 29, 23, 59, 9}, {0xC9, 0x93, 0x23, 0x59, 0x09}},
  };
  // The last three bytes are the time as BCD (12:34:56 gives 0x12 0x34 0x56); the first two grow
  // by one per day: 1 March lies 59 days after 1 January 2003, and 0xCDDB - 0xCDA0 = 59.
  for (const auto& c : cases) EXPECT_EQ(dateTimeStamp(c.time), c.stamp);
  // Layout: the 32-bit big-endian length 0x00012345, the byte 0x07, then the 32-bit big-endian id
  // 0x0004000C.
  EXPECT_EQ(irdetoAnnouncement(0x12345, 0x4000C),
            (std::array<uint8_t, 9>{0x00, 0x01, 0x23, 0x45, 0x07, 0x00, 0x04, 0x00, 0x0C}));
}

TEST_F(MenuProcedureTest, DatedIrdetoDownloadSendsStampAnnouncementImageAndSum) {
  Bytes image(25000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  image[0] = 0x11;
  image[1] = 5;
  // stamp + announcement + image + sum
  box.expectedBytes = 5 + 9 + image.size() + 4;
  box.attach(*line);
  ProcedureArgs a{port, image, path, static_cast<uint32_t>(image.size()), 0x4000C, false, false, false, 0};
  EXPECT_EQ(DatedIrdetoDownload(a), 0) << console.err;
  const Bytes& w = line->written;
  // On the line: the answer '2', the 5-byte stamp (the first row's value above), the 4-byte length
  // at 6, 0x07 at 10, the id at 11..14, the image from 15, and its byte sum in the last 4 bytes.
  ASSERT_EQ(w.size(), 1 + box.expectedBytes);
  EXPECT_EQ(w[0], '2');
  EXPECT_EQ(Bytes(w.begin() + 1, w.begin() + 6), (Bytes{0xCD, 0xA0, 0x12, 0x34, 0x56}));
  EXPECT_EQ(readBigEndian32(&w[6]), image.size());
  EXPECT_EQ(w[10], 0x07);
  EXPECT_EQ(readBigEndian32(&w[11]), 0x4000Cu);
  EXPECT_EQ(Bytes(w.begin() + 15, w.end() - 4), image);
  EXPECT_EQ(readBigEndian32(&w[w.size() - 4]), byteSum(image));
  EXPECT_EQ(console.out.find("Choice found\n"), 0u);
}

// "STOP" during the stream: the dated download has given the box all it
// wants; a menu download has failed.
TEST_F(MenuProcedureTest, StopEndsTheDatedDownloadWithSuccessOnly) {
  // No expectedBytes: the box never says "finished!", so only STOP can end this run.
  Bytes image(30000, 0x33);
  box.duringStream = "STOP";
  box.attach(*line);
  ProcedureArgs irdeto{port, image, path, static_cast<uint32_t>(image.size()), 0x4000C, false, false, false, 0};
  // STOP ends the dated download with success, a closed port and no flash programming line.
  EXPECT_EQ(DatedIrdetoDownload(irdeto), 0);
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(console.out.ends_with("Done!                   \n"));

  line = std::make_shared<FakeLine>(clock);
  FakePort menuPort(line);
  ConsoleCapture out;
  MenuBox menu;
  menu.duringStream = "STOP";
  menu.attach(*line);
  // The compressed flag (-2) sends kImage unchanged; the STOP then makes the type 4 download fail.
  ProcedureArgs download{menuPort, kImage, path, static_cast<uint32_t>(kImage.size() - 5), 0x40015,
                         true, false, false, 0};
  EXPECT_EQ(MenuDownloadType4(download), 1);
  EXPECT_EQ(out.err,
            "Fatal error  536870920\n\npadload: the box stopped the transfer (it sent STOP) and did not take the image\n");
  EXPECT_FALSE(menuPort.isOpen());
}

// A STOP that comes only after the tool's last byte is heard in the wait
// for "finished!" and reported as in the stream; the dated download, whose
// stream a STOP ends well, waits on for "finished!".
TEST_F(MenuProcedureTest, StopAfterTheLastByteIsHeardInTheFlashWait) {
  Bytes image(3000, 0x33);
  image[0] = 0x11;
  image[1] = 5;
  box.expectedBytes = 5 + 9 + image.size() + 4;
  // The dated download reads past the STOP and succeeds on the "finished!" after it.
  box.afterStream = "\r\nSTOP\r\nfinished!\r\n";
  box.attach(*line);
  ProcedureArgs irdeto{port, image, path, static_cast<uint32_t>(image.size()), 0x4000C, false, false, false, 0};
  EXPECT_EQ(DatedIrdetoDownload(irdeto), 0) << console.err;
  EXPECT_TRUE(console.out.ends_with("Programming the flash memory...Done!                   \n")) << console.out;

  const std::string stopWords =
      "Fatal error  536870920\n\npadload: the box stopped the transfer (it sent STOP) and did not take the image\n";
  const struct {
    const char* name;
    ProcedureFn procedure;
  } cases[] = {{"2.0 -2", UpdateBootloader20}, {"4.x -2", MenuDownloadType4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line = std::make_shared<FakeLine>(clock);
    FakePort fresh(line);
    ConsoleCapture out;
    MenuBox menu;
    // With -2 the whole kImage goes out unchanged, so the STOP comes only after the tool's last
    // byte.
    menu.expectedBytes = kImage.size();
    menu.afterStream = "\r\nSTOP\r\n";
    menu.attach(*line);
    ProcedureArgs a{fresh, kImage, path, static_cast<uint32_t>(kImage.size() - 5), 0x40015, true, false, false, 0};
    EXPECT_EQ(c.procedure(a), 1);
    EXPECT_EQ(out.err, stopWords);
    // The flash wait prints its heading but no "Done!" once STOP is heard.
    EXPECT_TRUE(out.out.ends_with("Programming the flash memory...")) << out.out;
    EXPECT_FALSE(fresh.isOpen());
  }
}

TEST_F(MenuProcedureTest, SatelliteServiceCodes) {
  // Case is ignored and characters after a known name are allowed ("EOLX", "orb.pad"); a shorter
  // name such as "eo" has no code.
  const std::pair<const char*, const char*> names[] = {
      {"eol", "5"}, {"Eol", "5"}, {"EOLX", "5"}, {"orb.pad", "6"}, {"MIX", "8"}, {"ast", nullptr}, {"eo", nullptr}};
  for (const auto& [name, code] : names) {
    const auto got = satelliteServiceCode(name);
    EXPECT_EQ(got.has_value(), code != nullptr) << name;
    if (got && code) {
      EXPECT_EQ(*got, code) << name;
    }
  }

  line->send("choice!:");
  // Writes only the service code and leaves the line at the menu speed.
  EXPECT_EQ(StartSatelliteUpdate(port, "6"), 0);
  EXPECT_EQ(line->writtenText(), "6");
  EXPECT_EQ(line->settings.baudRate, 115200u);
  EXPECT_EQ(console.out,
            "Done!                   \nPlease be patient and wait for update to be finished (about 15min)\n\n");
}

// A port that will not change to the menu's speed ends every menu
// procedure with one line naming the device, the speed and the reason: no
// catalogue message covers it, and the run must not fail without a word.
TEST_F(MenuProcedureTest, MenuSpeedRefusedIsExplained) {
  const Bytes irdeto = {0x11, 0x02, 0x00, 0x00, 0x42};
  const struct {
    const char* name;
    std::function<int(FakePort&)> procedure;
  } cases[] = {
      {"2.0", [&](FakePort& p) { return UpdateBootloader20({p, kImage, path, 2995, 0, false, false, false, 0}); }},
      {"4.x", [&](FakePort& p) { return MenuDownloadType4({p, kImage, path, 2995, 0x40015, false, false, false, 0}); }},
      {"Irdeto", [&](FakePort& p) { return DatedIrdetoDownload({p, irdeto, path, 5, 0x4000C, false, false, false, 0}); }},
      {"satellite", [](FakePort& p) { return StartSatelliteUpdate(p, "5"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line = std::make_shared<FakeLine>(clock);
    line->settings.baudRate = 38400;
    // Makes every settings change fail; the reason the tool then reports is EINVAL's text.
    line->failApplySettings = true;
    FakePort fresh(line);
    ConsoleCapture out;
    line->send("choice!:");
    EXPECT_EQ(c.procedure(fresh), 1);
    EXPECT_TRUE(out.err.ends_with("padload: /dev/fake: the port did not change to 115200 bit/s, the speed of the "
                                  "box's menu\npadload: /dev/fake: " +
                                  systemErrorText(EINVAL) + "\n"))
        << out.err;
    // Nothing is written: the speed change is tried, and fails, before any menu answer goes out.
    EXPECT_EQ(line->writtenText(), "");
    EXPECT_FALSE(fresh.isOpen());
  }
}

}  // namespace
}  // namespace padload::test
