// boxsim's checks for the first generation and for 5.1/5.3, without a
// line: which hyper bootloader files a first-generation box starts, and
// which final text a 5.x box's check ends with.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "box_versions.h"
#include "generation1_box.h"
#include "image/hyper_pad.h"
#include "support/hyper_standin.h"
#include "image/pad_format.h"
#include "pad_images.h"
#include "xmodem5_box.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Where `text` starts in `bytes`.
size_t find(const Bytes& bytes, const std::string& text) {
  // Returns bytes.size() when the text is absent, which the caller checks for.
  return size_t(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) - bytes.begin());
}

// The tool's hyper.pad for type 1 with one code byte raised and another
// lowered: the same sum, different code.
Bytes withSwappedUnits(size_t raised, size_t lowered) {
  // Raising one byte by one and lowering another by one leaves the byte sum as it was, so only a
  // check of the content itself can refuse such a file.
  Bytes file = padload::hyperPadBytes(padload::hyperStandInImage(), 1);
  ++file[raised];
  --file[lowered];
  return file;
}

TEST(BoxsimHyperFile, TheBoxStartsOnlyTheHyperBootloaderOfItsType) {
  const Bytes type1 = padload::hyperPadBytes(padload::hyperStandInImage(), 1);
  // Code starts after the 4-byte length field and the type byte, at offset 5.
  const size_t code = 5;  // length field and type byte
  // The byte 100 from the end is used to balance the changes made to other bytes.
  const size_t filler = type1.size() - 100;
  const size_t announcement = find(type1, "hyperboot\n");
  ASSERT_LT(announcement, type1.size());
  Bytes otherSum = type1;
  ++otherSum[filler];
  // Recomputes the sum over the 35632 code bytes and stores it. The file is then self-consistent,
  // but its sum differs from that of the type 1 file the box expects.
  padload::writeBigEndian32(&otherSum[otherSum.size() - 4], padload::byteSum(std::span(otherSum).subspan(code, 35632)));
  // Rebuilds a type 1 pad from one byte less of code, so its length and sum agree with the shorter
  // code.
  const Bytes shorter = padload::makePad(std::span(type1).subspan(code, 35631), 1, 1, 0);

  const struct {
    const char* name;
    Bytes file;
    uint8_t boxType;
    bool starts;
  } cases[] = {
      {"type 0 file, type 0 box", padload::hyperPadBytes(padload::hyperStandInImage(), 0), 0, true},
      {"type 1 file, type 1 box", type1, 1, true},
      {"type 0 file, type 1 box", padload::hyperPadBytes(padload::hyperStandInImage(), 0), 1, false},
      {"type 1 file, type 0 box", type1, 0, false},
      {"another sum, stored correctly", otherSum, 1, false},
      {"one byte short", shorter, 1, false},
      {"start code changed, sum kept", withSwappedUnits(code + 2, filler), 1, false},
      {"announcement changed, sum kept", withSwappedUnits(announcement, filler), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The problem text is printed only when the outcome differs from `starts`.
    EXPECT_EQ(boxsim::hyperFileProblem(c.file, c.boxType).empty(), c.starts)
        << boxsim::hyperFileProblem(c.file, c.boxType);
  }
}

TEST(BoxsimXmodem5Check, EachFaultEndsWithItsFinalText) {
  // The 5.1 model, dereferenced without a check, so findBoxModel must know that version.
  const boxsim::BoxModel box = *boxsim::findBoxModel({5, 1});
  const Bytes payload(3000, 0x5A);
  const Bytes good = padload::makePad(payload, 5, 4, 0x50001);
  const auto withFiller = [](Bytes image, size_t filler) {
    // Appends 0x1A bytes after the image as XMODEM filler. The cases expect 127 such bytes to
    // pass, and 128 to end with the same final text as an image cut short.
    image.resize(image.size() + filler, 0x1A);
    return image;
  };
  Bytes badSum = good;
  // One flipped bit keeps the length but changes the byte sum.
  badSum[100] ^= 1;
  Bytes oversized = good;
  // A length field of 0x3E0001, which the case expects to be refused as larger than the flash.
  padload::writeBigEndian32(oversized.data(), 0x3E0001);

  const struct {
    const char* name;
    Bytes data;
    int text;
  } cases[] = {
      {"intact, with a block's filler", withFiller(good, 127), 9},
      {"too short for a header", Bytes(12, 0), 1},
      {"length field 0", withFiller(padload::makePad({}, 5, 4, 0x50001), 115), 1},
      {"byte sum", withFiller(badSum, 20), 2},
      {"for 5.3", withFiller(padload::makePad(payload, 5, 4, 0x50003), 20), 4},
      {"over the flash", withFiller(oversized, 20), 5},
      {"type 5", withFiller(padload::makePad(payload, 5, 5, 0x50001), 20), 7},
      {"cut short", Bytes(good.begin(), good.end() - 1), 8},
      {"a whole block too many", withFiller(good, 128), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boxsim::FinalReport report = boxsim::checkXmodem5Image(c.data, box);
    EXPECT_EQ(report.text, c.text) << report.reason;
    // Only the intact case reaches the start-application text. The image it hands back must then
    // equal the pad without its filler.
    if (c.text == boxsim::kStartApplicationText) {
      EXPECT_TRUE(Bytes(report.image.begin(), report.image.end()) == good);
    }
  }
  // Every final text, whichever case uses it, must end with a newline followed by a carriage
  // return.
  for (int i = 0; i < boxsim::kFinalTextCount; ++i) EXPECT_TRUE(boxsim::finalText(i).ends_with("\n\r")) << i;
}

}  // namespace
