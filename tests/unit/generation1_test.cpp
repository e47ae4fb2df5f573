#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "image/hyper_image.h"
#include "image/hyper_pad.h"
#include "support/hyper_standin.h"
#include "image/pad_check.h"
#include "image/pad_format.h"
#include "platform/last_error.h"
#include "platform/port/port_errors.h"
#include "byte_code_decoder.h"
#include "procedures/generation1_update.h"
#include "support/console_capture.h"
#include "support/fake_port.h"
#include "support/system_codes.h"
#include "support/test_files.h"

namespace padload::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The file the tool writes in the working directory, as an operator sees it.
constexpr const char* kHyperPadFile = "hyper.pad";

// hyper.pad as the box must receive it, written out here: the length
// field 35,632, the image type byte (none for type 0), the hyper
// bootloader, its byte sum.
Bytes expectedHyperPad(uint8_t type) {
  Bytes pad = {0x00, 0x00, 0x8B, 0x30};
  if (type == 1) pad.push_back(0x01);
  const auto code = hyperStandInImage();
  pad.insert(pad.end(), code.begin(), code.end());
  pad.insert(pad.end(), {0x00, 0x1F, 0xB8, 0x1D});
  return pad;
}

// What a byte-coded stream on the line decodes to, by boxsim's own decoder
// (not the tool's packer): the first `wanted` bytes, and whether the
// stream ends right after them with its padding.
struct Decoded {
  Bytes bytes;
  bool endsCleanly = false;
};
Decoded decodeLine(const Bytes& line, size_t wanted) {
  boxsim::ByteCodeDecoder decoder;
  Decoded d;
  const size_t used = decoder.decode(line, d.bytes, wanted);
  d.endsCleanly = used == line.size() && decoder.endsWithPadding();
  return d;
}

bool contains(std::span<const uint8_t> hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(HyperImage, StandInHasTheKnownShape) {
  const auto image = hyperStandInImage();
  ASSERT_EQ(image.size(), kHyperImageSize);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x10, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Bytes(image.begin() + 4, image.begin() + 16), Bytes(12, 0));
  EXPECT_EQ(byteSum(image), 0x001FB81Du);
  EXPECT_TRUE(contains(image, "hyperboot\n"));
  EXPECT_TRUE(contains(image, "\nEverything successfully finished.\n"));
}

TEST(HyperPadBytes, PadLayoutPerImageTypeAndTheCheckAcceptsIt) {
  for (const uint8_t type : {0, 1}) {
    SCOPED_TRACE(int(type));
    const Bytes pad = hyperPadBytes(hyperStandInImage(), type);
    ASSERT_EQ(pad.size(), 35640u + type);
    EXPECT_TRUE(pad == expectedHyperPad(type));
    uint8_t checkedType = 0xEE;
    uint32_t id = 1;
    ImageProblemReport problem;
    EXPECT_EQ(checkImageBytes(pad, checkedType, id, 0, problem), 35640u);
    EXPECT_EQ(checkedType, type);
  }
}

// hyper.pad lives in the working directory: each test gets its own.
class InWorkingDirectory : public testing::Test {
protected:
  InWorkingDirectory() : previous_(fs::current_path()) { fs::current_path(dir_.dir()); }
  ~InWorkingDirectory() override { fs::current_path(previous_); }
  TempDir dir_;

private:
  fs::path previous_;
};

using WriteHyperPadTest = InWorkingDirectory;

TEST_F(WriteHyperPadTest, ReplacesWhatStandsThereWithoutWritingThroughIt) {
  ConsoleCapture console;
  const std::string outside = dir_.path("outside.bin");
  writeFile(outside, std::string("keep me"));
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"nothing there", [] {}},
      {"an old, longer file", [] { writeFile(kHyperPadFile, Bytes(50000, 0xAA)); }},
#ifndef _WIN32
      // (The Windows build's std::filesystem cannot make links.)
      {"a link to another file", [&] { fs::create_symlink(outside, kHyperPadFile); }},
      {"a dangling link", [] { fs::create_symlink("nowhere/x", kHyperPadFile); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kHyperPadFile);
    c.prepare();
    HyperPad pad;
    ASSERT_EQ(WriteHyperPad(hyperStandInImage(), 1, pad), 1);
    EXPECT_FALSE(fs::is_symlink(kHyperPadFile));
    EXPECT_EQ(readFileBytes(kHyperPadFile), expectedHyperPad(1));
    EXPECT_EQ(pad.bytes, expectedHyperPad(1));
    EXPECT_EQ(readFile(outside), "keep me");
  }

  // A directory in the way cannot be replaced: the write fails, with a reason.
  fs::remove(kHyperPadFile);
  fs::create_directory(kHyperPadFile);
  HyperPad pad;
  EXPECT_EQ(WriteHyperPad(hyperStandInImage(), 0, pad), 0);
  EXPECT_EQ(lastError(), test::kSystemIsDirectory);
}

std::atomic<bool> gSecondRunWaits{false};

// Two runs in one directory: the second waits until the first is done with
// its file, and the first one's clean-up never deletes the second one's.
TEST_F(WriteHyperPadTest, SecondRunWaitsForTheFirstOnesFile) {
  auto first = ExclusiveFile::create(kHyperPadFile, nullptr);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(Bytes(10, 1)));
  gSecondRunWaits = false;
  std::unique_ptr<ExclusiveFile> second;
  std::thread run([&] {
    second = ExclusiveFile::create(kHyperPadFile, [](const std::string&) { gSecondRunWaits = true; });
    if (second) second->write(Bytes(20, 2));
  });
  while (!gSecondRunWaits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(readFileBytes(kHyperPadFile), Bytes(10, 1)) << "the first run's file is untouched while it holds it";
  first->remove();
  first.reset();
  run.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(readFileBytes(kHyperPadFile), Bytes(20, 2));
  second->remove();
  EXPECT_FALSE(fs::exists(kHyperPadFile));
}

// The first-generation bootloader and, once it runs, the hyper bootloader.
struct Generation1Box {
  char expectedAnswer = '3';
  bool confirms = false;
  // The upload of hyper.pad and the image, as the box reads them: the
  // bytes it wants, and whether they come byte-coded.
  size_t hyperPadSize = 0;
  bool packedUpload = true;
  size_t imageSize = 0;
  int blanksBeforeAnswer = 2;
  std::string uploadReply = "\r\nfinished!\r\n";
  // The hyper bootloader's last words; empty: it says nothing once it has
  // the image.
  std::string imageReply = "\nEverything successfully finished.\n";

  enum class Stage { Menu, Confirm, Upload, Asleep, TypeByte, Image, Done } stage = Stage::Menu;
  char answer = 0;
  uint32_t uploadBaud = 0;
  size_t uploaded = 0;
  Bytes upload;  // as it came on the line
  int blanks = 0;
  int typeByte = -1;
  Bytes image;   // as it came on the line
  boxsim::ByteCodeDecoder decoder;
  Bytes decoded;

  // Whether `b` completes what the box reads: `want` bytes, decoded when
  // `packed`.
  bool completes(uint8_t b, size_t want, bool packed, const Bytes& raw) {
    if (!packed) return raw.size() == want;
    decoder.decode(std::span<const uint8_t>(&b, 1), decoded, want);
    if (decoded.size() < want) return false;
    decoded.clear();
    decoder = boxsim::ByteCodeDecoder();
    return true;
  }

  void attach(FakeLine& line) {
    line.send("\r\n1 start\r\n2 download\r\nchoice!:", 10);
    line.onWrite = [this](FakeLine& l, std::span<const uint8_t> bytes) {
      for (uint8_t b : bytes) take(l, b);
    };
  }

  void take(FakeLine& l, uint8_t b) {
    switch (stage) {
      case Stage::Menu:
        answer = static_cast<char>(b);
        if (confirms) {
          l.send("Erase flash now?", 10);
          stage = Stage::Confirm;
        } else {
          l.send("\r\nfile:", 10);
          stage = Stage::Upload;
        }
        return;
      case Stage::Confirm:
        if (b == 'y') l.send("\r\nfile:", 10);
        stage = Stage::Upload;
        return;
      case Stage::Upload:
        if (upload.empty()) uploadBaud = l.settings.baudRate;
        upload.push_back(b);
        if (completes(b, hyperPadSize, packedUpload, upload)) {
          l.send(uploadReply, 50);
          stage = Stage::Asleep;
        }
        return;
      case Stage::Asleep:
        if (b == ' ' && ++blanks > blanksBeforeAnswer) {
          l.send("hyperboot\n", 5);
          stage = Stage::TypeByte;
        }
        return;
      case Stage::TypeByte:
        if (b == ' ') return;  // a blank still on its way
        typeByte = b;
        stage = Stage::Image;
        return;
      case Stage::Image:
        image.push_back(b);
        if (completes(b, imageSize, true, image)) {
          if (!imageReply.empty()) l.send(imageReply, 200);
          stage = Stage::Done;
        }
        return;
      case Stage::Done:
        return;
    }
  }
};

class Generation1Test : public InWorkingDirectory {
protected:
  Generation1Test() { line->settings.baudRate = 38400; }
  // A line of its own for one case of a table, at the menu's opening speed.
  void newLine() {
    line = std::make_shared<FakeLine>(clock);
    line->settings.baudRate = 38400;
  }
  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
  Generation1Box box;
  const Bytes image = makeTestImage();
  // 5000 payload bytes behind a header of `header` (0, 1 or 5 bytes).
  static Bytes makeTestImage(const Bytes& header = {}) {
    Bytes payload(5000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + i / 7);
    Bytes pad(4);
    writeBigEndian32(pad.data(), static_cast<uint32_t>(payload.size()));
    pad.insert(pad.end(), header.begin(), header.end());
    pad.insert(pad.end(), payload.begin(), payload.end());
    pad.resize(pad.size() + 4);
    writeBigEndian32(pad.data() + pad.size() - 4, byteSum(payload));
    return pad;
  }
  // The arguments keep a reference to the name: it must outlive them.
  const std::string imagePath = "image.pad";
  ProcedureArgs args() {
    return ProcedureArgs{port, image, imagePath, 5008, 0, false, false, false, 0, hyperStandInImage()};
  }
};

// The members differ only in the points of their table; each row checks all
// of them on the wire and on the console.
TEST_F(Generation1Test, EachMemberWalksTheMenuUploadsTheHyperBootloaderAndSendsTheImage) {
  const struct {
    const char* name;
    ProcedureFn procedure;
    uint8_t type;
    char answer;
    bool confirms;
    uint32_t uploadBaud;
    bool packsHyperPad;
    const char* beforeUpload;  // console text from the menu answer to the upload
  } cases[] = {
      {"1.4", UpdateBootloader14, 0, '2', true, 38400, false,
       "Erasing flash memory \nDone!                   \nDownload hyper bootloader...\n"},
      {"1.5", UpdateBootloader15, 0, '2', false, 115200, false, "Download hyper bootloader...\n"},
      {"1.6", UpdateBootloader16, 0, '3', false, 115200, true, "Download hyper bootloader...\n"},
      {"1.7", UpdateBootloader17, 1, '3', false, 115200, true, "Download hyper bootloader...\n"},
      {"1.8", UpdateBootloader18, 0, '3', false, 115200, true, "Download hyper bootloader...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newLine();
    FakePort fresh(line);
    ConsoleCapture out;
    box = Generation1Box{};
    box.confirms = c.confirms;
    const Bytes pad = expectedHyperPad(c.type);
    box.hyperPadSize = pad.size();
    box.packedUpload = c.packsHyperPad;
    // The image with the header of the member's own hyper.pad.
    const Bytes image = makeTestImage(c.type == 0 ? Bytes{} : Bytes{c.type});
    box.imageSize = image.size();
    box.attach(*line);

    ProcedureArgs a{fresh, image, "image.pad", 5008, 0, false, false, false, 0, hyperStandInImage()};
    ASSERT_EQ(c.procedure(a), 0) << out.err;
    EXPECT_EQ(box.answer, c.answer);
    EXPECT_EQ(box.uploadBaud, c.uploadBaud);
    if (c.packsHyperPad) {
      const Decoded upload = decodeLine(box.upload, pad.size());
      EXPECT_TRUE(upload.bytes == pad);
      EXPECT_TRUE(upload.endsCleanly);
    } else {
      EXPECT_TRUE(box.upload == pad);
    }
    EXPECT_EQ(box.typeByte, c.type);
    const Decoded sent = decodeLine(box.image, image.size());
    EXPECT_TRUE(sent.bytes == image);
    EXPECT_TRUE(sent.endsCleanly) << box.image.size() << " bytes on the line";
    EXPECT_EQ(line->settings.baudRate, 115200u);
    EXPECT_TRUE(fresh.isOpen());
    EXPECT_FALSE(fs::exists(kHyperPadFile)) << "removed after the upload";
    EXPECT_NE(out.out.find(c.beforeUpload), std::string::npos) << out.out;
    EXPECT_TRUE(out.out.ends_with("Done!                   \nProgramming the flash memory...Done!                   \n"));
    EXPECT_EQ(out.err, "");
  }
}

// The image goes out as it is, whatever its header. Where the header is not
// that of the box's own hyper.pad, one line says so before anything is
// sent, and the quiet-wait notice after the image names the difference as
// the likely cause; a run where it does not apply hears the usual notice.
TEST_F(Generation1Test, AnImageWithAnotherHeaderThanHyperPadsGoesOutUnchangedAndTheQuietNoticeNamesIt) {
  const std::string ownTypeByte = "1 byte, type 0x01";
  const struct {
    const char* name;
    ProcedureFn procedure;
    Bytes header;
    std::string difference;  // empty: none
  } cases[] = {
      {"1.7, no header", UpdateBootloader17, {}, "the image's header (none) differs from that of the box's own "
                                                 "hyper.pad (" + ownTypeByte + ")"},
      {"1.7, 5-byte header", UpdateBootloader17, {0x01, 0x00, 0x01, 0x00, 0x09},
       "the image's header (5 bytes, type 0x01, id 0x00010009) differs from that of the box's own hyper.pad (" +
           ownTypeByte + ")"},
      {"1.5, 1-byte header", UpdateBootloader15, {0x00},
       "the image's header (1 byte, type 0x00) differs from that of the box's own hyper.pad (none)"},
      {"1.6, 5-byte header", UpdateBootloader16, {0x00, 0x00, 0x01, 0x00, 0x06},
       "the image's header (5 bytes, type 0x00, id 0x00010006) differs from that of the box's own hyper.pad (none)"},
      {"1.7, its own header", UpdateBootloader17, {0x01}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newLine();
    FakePort fresh(line);
    ConsoleCapture out;
    const uint8_t type = c.procedure == UpdateBootloader17 ? 1 : 0;
    box = Generation1Box{};
    box.hyperPadSize = expectedHyperPad(type).size();
    box.packedUpload = c.procedure != UpdateBootloader15;
    const Bytes image = makeTestImage(c.header);
    box.imageSize = image.size();
    box.imageReply = "";
    box.attach(*line);
    // The box says nothing after the image; a minute later the line goes.
    line->hangUpAt(clock.nowMs() + 60000);

    ProcedureArgs a{fresh, image, "image.pad", 5008, 0, false, false, false, 0, hyperStandInImage()};
    EXPECT_EQ(c.procedure(a), 1);
    EXPECT_EQ(box.typeByte, type);
    const Decoded sent = decodeLine(box.image, image.size());
    EXPECT_TRUE(sent.bytes == image);
    EXPECT_TRUE(sent.endsCleanly);
    const std::string warning = "padload: image.pad: " + c.difference +
                                "; the image is sent unchanged, and only the box shows whether its hyper bootloader "
                                "reads it\n";
    if (c.difference.empty()) {
      EXPECT_EQ(out.err.find("padload: image.pad:"), std::string::npos) << out.err;
      EXPECT_NE(out.err.find("nothing for 30 s; the box may be switched off"), std::string::npos) << out.err;
    } else {
      EXPECT_TRUE(out.err.starts_with(warning)) << out.err;
      EXPECT_NE(out.err.find("nothing for 30 s; likely cause: " + c.difference +
                             ", and the hyper bootloader may still wait for bytes of an image it reads otherwise; "
                             "else the box may be switched off"),
                std::string::npos)
          << out.err;
    }
  }
}

TEST_F(Generation1Test, FailedUploadLeavesHyperPadBehind) {
  box.hyperPadSize = expectedHyperPad(1).size();
  box.uploadReply = "ERROR: flash erase\n";
  box.attach(*line);
  EXPECT_EQ(UpdateBootloader17(args()), 1);
  EXPECT_EQ(readFileBytes(kHyperPadFile), expectedHyperPad(1));
  EXPECT_FALSE(port.isOpen());
  EXPECT_NE(console.err.find("WaitFor error  536870919\n"), std::string::npos);
}

// Without hyper.pad there is nothing to update with: the box is told to
// start its application and the run fails (no success banner for a box that
// was not updated). Only 1.4 says nothing about the file.
TEST_F(Generation1Test, UnwritableHyperPadStartsTheApplicationAndFails) {
  const std::pair<ProcedureFn, std::string> members[] = {
      {UpdateBootloader14, ""}, {UpdateBootloader16, "Cannot create hyper bootloader file, try to restart!\n"}};
  for (const auto& [procedure, message] : members) {
    line = std::make_shared<FakeLine>(clock);
    FakePort fresh(line);
    ConsoleCapture out;
    fs::remove_all(kHyperPadFile);
    fs::create_directory(kHyperPadFile);
    line->send("choice!:");
    ProcedureArgs a{fresh, image, "image.pad", 5008, 0, false, false, false, 0, hyperStandInImage()};
    EXPECT_EQ(procedure(a), 1);
    EXPECT_EQ(line->writtenText(), "1");
    EXPECT_FALSE(fresh.isOpen());
    EXPECT_EQ(out.err, message + "padload: hyper.pad: " + systemErrorText(test::kSystemIsDirectory) + "\n");
  }
}

}  // namespace
}  // namespace padload::test
