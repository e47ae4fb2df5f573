/*
 * Tests makePad's byte layout, and tests inspectPad and inspectPadWithHeader. Both return a
 * PadLayout holding the parsed fields, or valid set to false with a message naming the problem.
 * inspectPad derives the header size from the file size. inspectPadWithHeader is given the header
 * size and lets the length field decide where the image ends.
 */
#include "image/pad_format.h"
#include "pad_images.h"

#include <gtest/gtest.h>

#include <vector>

namespace padload {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kPayload{0x01, 0xFF, 0x80};
// The payload sums to 0x01 + 0xFF + 0x80 = 0x180.
const Bytes kImage5 = makePad(kPayload, 5, 0x21, 0x150003);

TEST(PadFormatTest, MakePadLaysOutFieldsBigEndian) {
  // The bytes are length 3, then the type, then id 0x00150003, then the payload, then the sum.
  // With header 0, the type and id bytes are left out.
  EXPECT_EQ(kImage5, (Bytes{0, 0, 0, 3, 0x21, 0x00, 0x15, 0x00, 0x03, 0x01, 0xFF, 0x80, 0, 0, 0x01, 0x80}));
  EXPECT_EQ(makePad(kPayload, 0, 0x21, 0x150003), (Bytes{0, 0, 0, 3, 0x01, 0xFF, 0x80, 0, 0, 0x01, 0x80}));
  EXPECT_THROW(makePad(kPayload, 2, 0, 0), std::invalid_argument);
}

// Images received with filler behind them: the length field decides where
// the image ends, the header size is given.
TEST(PadFormatTest, InspectsImagesAndNamesTheProblem) {
  // filler_as_file gives 19 − 8 − 3 = 8 header bytes. In huge_length, 0xFFFFFFFF + 1 + 8 is
  // reported as 4294967304, without a 32-bit wrap. wrong_sum changes only the last stored-sum
  // byte.
  const struct {
    const char* name;
    Bytes data;
    int headerSize;  // -1: inspect as a whole file
    bool valid;
    const char* problem;
  } cases[] = {
      {"whole_file", kImage5, -1, true, ""},
      {"with_filler", concat(kImage5, Bytes(128, 0x1A)), 5, true, ""},
      {"filler_as_file", concat(kImage5, Bytes(3, 0x1A)), -1, false,
       "header size 8 (file 19 bytes, length field 3) is not 0, 1 or 5"},
      {"cut_short", Bytes(kImage5.begin(), kImage5.end() - 1), 5, false,
       "image of 16 bytes (length field 3, header 5) is longer than the 15 bytes given"},
      {"huge_length", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 1, false,
       "image of 4294967304 bytes (length field 4294967295, header 1) is longer than the 9 bytes given"},
      {"bad_header_size", kImage5, 3, false, "header size 3 is not 0, 1 or 5"},
      {"eight_bytes", Bytes(8, 0), -1, false, "file of 8 bytes is too short (a PAD file has more than 8)"},
      {"length_beyond_file", {0, 0, 0, 9, 0, 0, 0, 0, 0}, -1, false,
       "length field 9 exceeds the file's 9 bytes less 8"},
      {"wrong_sum", concat(Bytes(kImage5.begin(), kImage5.end() - 1), {0x81}), 5, false,
       "byte sum 0x00000180 differs from stored 0x00000181"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PadLayout layout = c.headerSize < 0 ? inspectPad(c.data) : inspectPadWithHeader(c.data, c.headerSize);
    EXPECT_EQ(layout.valid, c.valid);
    EXPECT_EQ(layout.problem, c.problem);
    // Every valid case holds kImage5, so fileSize stays 16 even when 128 filler bytes follow.
    if (c.valid) {
      EXPECT_EQ(layout.type, 0x21);
      EXPECT_EQ(layout.id, 0x150003u);
      EXPECT_EQ(layout.payloadOffset, 9u);
      EXPECT_EQ(layout.fileSize, kImage5.size());
      EXPECT_EQ(layout.storedSum, 0x180u);
    }
  }
}

}  // namespace
}  // namespace padload
