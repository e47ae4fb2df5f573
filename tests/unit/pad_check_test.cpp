/*
 * Tests CheckImageFile on PAD files written to a temporary directory. A PAD file is a 4-byte
 * big-endian length field, then a header of 0, 1 or 5 bytes (type, then a big-endian id), then the
 * payload, then a 4-byte big-endian sum of the payload bytes. A table of cases covers the accepted
 * layouts, each rejection reason, irdeto mode (which takes any non-empty file) and missing files.
 * Further tests cover the 32-bit sum wrap, files above kLargestImageBytes, directories, and an
 * image of over 16 million bytes.
 */
#include "image/pad_check.h"

#include <gtest/gtest.h>

#include "support/test_files.h"
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"

namespace padload {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class PadCheckTest : public ::testing::Test {
protected:

  // Each table case gets its own file, named after the case, inside dir_.
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.path(name);
    test::writeFile(path, bytes);
    return path;
  }

  test::TempDir dir_;
};

// The image is taken by value, so the shared kValid5 stays intact while one byte is XORed with the
// mask.
Bytes withFlippedByte(Bytes bytes, size_t offset, uint8_t mask) {
  bytes[offset] ^= mask;
  return bytes;
}

// A file with one payload byte 0x01 (sum 1) and `headerSize` header bytes.
Bytes withHeaderSize(size_t headerSize) {
  // The length field is 1, so the checker derives header size = file size − 8 − 1. For example,
  // headerSize 2 gives an 11-byte file and 11 − 8 − 1 = 2.
  Bytes file{0, 0, 0, 1};
  file.insert(file.end(), headerSize, 0x10);
  file.insert(file.end(), {0x01, 0, 0, 0, 1});
  return file;
}

const Bytes kPayload{0x12, 0x34, 0xFE, 0x00, 0x80};
// This image is 4 + 5 + 5 + 4 = 18 bytes, with the payload at offset 9 and the sum in the last 4
// bytes. The flip cases below index into this layout.
const Bytes kValid5 = makePad(kPayload, 5, 0x10, 0x180002);

struct Case {
  const char* name;
  Bytes file;  // empty with `missing` set: no file at all
  int irdetoMode;
  uint32_t size;  // 0: rejected
  uint8_t type;
  uint32_t id;
  ImageProblem problem;
  bool missing = false;
};

TEST_F(PadCheckTest, AcceptsAndRejectsFilesByLayoutAndSum) {
  // An accepted size is the length field plus 8 and leaves out the header. For example,
  // five_byte_header is a 14-byte file with length 1 and returns 9. Irdeto mode returns the whole
  // file size. Header bytes are outside the sum, so changed_type and changed_id still pass and
  // only change the type and id that are reported.
  const std::vector<Case> cases = {
      {"nine_byte_type_only", {0, 0, 0, 0, 0x02, 0, 0, 0, 0}, 0, 8, 2, 0, ImageProblem::None},
      {"no_header", makePad(kPayload, 0, 0, 0), 0, 13, 0, 0, ImageProblem::None},
      {"five_byte_header", {0, 0, 0, 1, 0x05, 0x00, 0x04, 0x00, 0x0C, 0xAB, 0, 0, 0, 0xAB}, 0, 9, 5, 0x4000C, ImageProblem::None},
      {"eight_bytes", Bytes(8, 0), 0, 0, 0, 0, ImageProblem::TooShort},
      {"shorter_than_length_field", {0, 0, 0}, 0, 0, 0, 0, ImageProblem::EndsInLengthField},
      {"length_beyond_file", {0, 0, 0, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, ImageProblem::LengthBeyondFile},
      {"length_all_ones", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}, 0, 0, 0, 0, ImageProblem::LengthBeyondFile},
      {"header_size_2", withHeaderSize(2), 0, 0, 0, 0, ImageProblem::BadHeaderSize},
      {"header_size_3", withHeaderSize(3), 0, 0, 0, 0, ImageProblem::BadHeaderSize},
      {"header_size_4", withHeaderSize(4), 0, 0, 0, 0, ImageProblem::BadHeaderSize},
      {"header_size_6", withHeaderSize(6), 0, 0, 0, 0, ImageProblem::BadHeaderSize},
      {"flipped_payload_bit", withFlippedByte(kValid5, 9 + 2, 0x04), 0, 0, 0, 0, ImageProblem::SumDiffers},
      {"flipped_sum_bit", withFlippedByte(kValid5, kValid5.size() - 1, 0x01), 0, 0, 0, 0, ImageProblem::SumDiffers},
      {"changed_type", withFlippedByte(kValid5, 4, 0x01), 0, 13, 0x11, 0x180002, ImageProblem::None},
      {"changed_id", withFlippedByte(kValid5, 8, 0x04), 0, 13, 0x10, 0x180006, ImageProblem::None},
      {"truncated_trailer_5", Bytes(kValid5.begin(), kValid5.end() - 1), 0, 0, 0, 0, ImageProblem::BadHeaderSize},
      {"truncated_trailer_1", [] {
         // Dropping one byte leaves 13 − 8 − 5 = 0 header bytes. The type byte is then read as
         // payload and the sum is read from shifted bytes, so the result is SumDiffers rather than
         // a header-size error.
         Bytes f = makePad(kPayload, 1, 0x10, 0);
         f.pop_back();
         return f;
       }(), 0, 0, 0, 0, ImageProblem::SumDiffers},
      {"irdeto_empty", {}, 1, 0, 0, 0, ImageProblem::Empty},
      {"irdeto_any_content", {0xDE, 0xAD, 0xBE}, 1, 3, kIrdetoImageType, kIrdetoImageId, ImageProblem::None},
      {"irdeto_pad_file", kValid5, 1, 18, kIrdetoImageType, kIrdetoImageId, ImageProblem::None},
      {"missing_file", {}, 0, 0, 0, 0, ImageProblem::SystemError, true},
      {"missing_file_irdeto", {}, 1, 0, 0, 0, ImageProblem::SystemError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Missing cases point at a name that is never written, so the checker fails on opening it.
    const std::string path = c.missing ? dir_.path("absent.pad") : write(c.name, c.file);
    // These are sentinels. They are compared only for accepted files, where the checker must have
    // overwritten them.
    uint8_t type = 0xEE;
    uint32_t id = 0xDEADBEEF;
    std::vector<uint8_t> bytes;
    ImageProblemReport report;
    EXPECT_EQ(CheckImageFile(path, type, id, c.irdetoMode, bytes, report), c.size);
    EXPECT_EQ(report.problem, c.problem);
    if (c.size != 0) {
      EXPECT_EQ(bytes, c.file) << "the checked bytes are the ones kept for sending";
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(id, c.id);
    }
  }
}

// 16,843,009 bytes of 0xFF sum to exactly 2^32 - 1; one more makes the sum
// wrap.
TEST(ByteSum, WrapsModulo2To32) {
  // (16,843,009 + 1000) × 255 = 2^32 − 1 + 255,000, which leaves 254,999 after the wrap.
  const std::vector<uint8_t> ones(16843009 + 1000, 0xFF);
  EXPECT_EQ(byteSum(ones), 254999u);  // (length * 255) mod 2^32
}

// Above the memory bound: refused by its size before anything is read (a
// sparse file, so nothing of it is written); a directory is refused by name
// too, not read.
TEST_F(PadCheckTest, RefusesFilesAboveTheMemoryBoundAndNonFiles) {
  const std::string big = dir_.path("big.pad");
  test::writeFile(big, Bytes{});
  // Resizing sets the size without writing data, so the refusal can only come from the size. The
  // empty bytes vector shows nothing was read.
  fs::resize_file(big, kLargestImageBytes + 1);
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  ImageProblemReport report;
  EXPECT_EQ(CheckImageFile(big, type, id, 0, bytes, report), 0u);
  EXPECT_EQ(report.problem, ImageProblem::TooLarge);
  EXPECT_EQ(report.fileSize, kLargestImageBytes + 1);
  EXPECT_EQ(report.limit, kLargestImageBytes);
  EXPECT_TRUE(bytes.empty());

  // dir_.path("") names the temporary directory itself.
  EXPECT_EQ(CheckImageFile(dir_.path(""), type, id, 0, bytes, report), 0u);
  EXPECT_EQ(report.problem, ImageProblem::NotRegularFile);
}

// Images beyond the 3 MiB transfer buffer are the check's business only
// through their layout and sum: 16,843,010 bytes of 0xFF, whose sum wraps
// past 2^32 to 0x000000FE, pass with every byte kept.
TEST_F(PadCheckTest, TakesImagesLargerThanTheTransferBufferWithAWrappedSum) {
  const std::vector<uint8_t> payload(16843010, 0xFF);
  const Bytes file = makePad(payload, 5, 0x10, 0x180002);
  // 16,843,010 is 0x01010102, which is the length field. 16,843,010 × 255 = 2^32 + 254, which
  // leaves 0xFE as the stored sum.
  ASSERT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x01, 0x01, 0x01, 0x02}));
  ASSERT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x00, 0x00, 0x00, 0xFE}));
  const std::string path = write("wrapped.pad", file);
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  ImageProblemReport report;
  // The result is the payload length plus 8. The 5 header bytes are kept in bytes but not counted.
  EXPECT_EQ(CheckImageFile(path, type, id, 0, bytes, report), 16843010u + 8);
  EXPECT_EQ(report.problem, ImageProblem::None);
  EXPECT_EQ(type, 0x10);
  EXPECT_EQ(id, 0x180002u);
  EXPECT_TRUE(bytes == file) << "all the bytes are kept for sending";
}

}  // namespace
}  // namespace padload
