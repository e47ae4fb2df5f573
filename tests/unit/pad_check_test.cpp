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

namespace padload {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class PadCheckTest : public ::testing::Test {
protected:

  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.path(name);
    test::writeFile(path, bytes);
    return path;
  }

  test::TempDir dir_;
};

Bytes withFlippedByte(Bytes bytes, size_t offset, uint8_t mask) {
  bytes[offset] ^= mask;
  return bytes;
}

// A file with one payload byte 0x01 (sum 1) and `headerSize` header bytes.
Bytes withHeaderSize(size_t headerSize) {
  Bytes file{0, 0, 0, 1};
  file.insert(file.end(), headerSize, 0x10);
  file.insert(file.end(), {0x01, 0, 0, 0, 1});
  return file;
}

const Bytes kPayload{0x12, 0x34, 0xFE, 0x00, 0x80};
const Bytes kValid5 = makePad(kPayload, 5, 0x10, 0x180002);

struct Case {
  const char* name;
  Bytes file;  // empty with `missing` set: no file at all
  int irdetoMode;
  uint32_t size;  // 0: rejected
  uint8_t type;
  uint32_t id;
  bool missing = false;
};

TEST_F(PadCheckTest, AcceptsAndRejectsFilesByLayoutAndSum) {
  const std::vector<Case> cases = {
      {"nine_byte_type_only", {0, 0, 0, 0, 0x02, 0, 0, 0, 0}, 0, 8, 2, 0},
      {"no_header", makePad(kPayload, 0, 0, 0), 0, 13, 0, 0},
      {"five_byte_header", {0, 0, 0, 1, 0x05, 0x00, 0x04, 0x00, 0x0C, 0xAB, 0, 0, 0, 0xAB}, 0, 9, 5, 0x4000C},
      {"eight_bytes", Bytes(8, 0), 0, 0, 0, 0},
      {"shorter_than_length_field", {0, 0, 0}, 0, 0, 0, 0},
      {"length_beyond_file", {0, 0, 0, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"length_all_ones", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"header_size_2", withHeaderSize(2), 0, 0, 0, 0},
      {"header_size_3", withHeaderSize(3), 0, 0, 0, 0},
      {"header_size_4", withHeaderSize(4), 0, 0, 0, 0},
      {"header_size_6", withHeaderSize(6), 0, 0, 0, 0},
      {"flipped_payload_bit", withFlippedByte(kValid5, 9 + 2, 0x04), 0, 0, 0, 0},
      {"flipped_sum_bit", withFlippedByte(kValid5, kValid5.size() - 1, 0x01), 0, 0, 0, 0},
      {"changed_type", withFlippedByte(kValid5, 4, 0x01), 0, 13, 0x11, 0x180002},
      {"changed_id", withFlippedByte(kValid5, 8, 0x04), 0, 13, 0x10, 0x180006},
      {"truncated_trailer_5", Bytes(kValid5.begin(), kValid5.end() - 1), 0, 0, 0, 0},
      {"truncated_trailer_1", [] {
         Bytes f = makePad(kPayload, 1, 0x10, 0);
         f.pop_back();
         return f;
       }(), 0, 0, 0, 0},
      {"irdeto_empty", {}, 1, 0, 0, 0},
      {"irdeto_any_content", {0xDE, 0xAD, 0xBE}, 1, 3, kIrdetoImageType, kIrdetoImageId},
      {"irdeto_pad_file", kValid5, 1, 18, kIrdetoImageType, kIrdetoImageId},
      {"missing_file", {}, 0, 0, 0, 0, true},
      {"missing_file_irdeto", {}, 1, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.missing ? dir_.path("absent.pad") : write(c.name, c.file);
    uint8_t type = 0xEE;
    uint32_t id = 0xDEADBEEF;
    EXPECT_EQ(CheckImageFile(path, type, id, c.irdetoMode), c.size);
    if (c.size != 0) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(id, c.id);
    }
  }
}

// 16,843,009 bytes of 0xFF sum to exactly 2^32 - 1; one more makes the sum
// wrap, and the stored sum must be the wrapped value.
TEST_F(PadCheckTest, ByteSumWrapsOnLargePayload) {
  constexpr uint32_t kLength = 16843009 + 1000;
  static_assert(uint64_t{kLength} * 0xFF > 0xFFFFFFFFu);
  const uint32_t wrapped = 254999;  // (kLength * 255) mod 2^32

  const std::string path = dir_.path("large.pad");
  {
    std::ofstream out(path, std::ios::binary);
    uint8_t head[9];
    writeBigEndian32(head, kLength);
    head[4] = 0x10;
    writeBigEndian32(head + 5, 0x180002);
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    const std::vector<char> chunk(1 << 20, static_cast<char>(0xFF));
    for (uint32_t left = kLength; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, chunk.size());
      out.write(chunk.data(), n);
      left -= n;
    }
    uint8_t sum[4];
    writeBigEndian32(sum, wrapped);
    out.write(reinterpret_cast<const char*>(sum), sizeof sum);
  }
  uint8_t type = 0;
  uint32_t id = 0;
  EXPECT_EQ(CheckImageFile(path, type, id, 0), kLength + 8);

  // The same file with the sum off by one is refused.
  {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(-1, std::ios::end);
    io.put(static_cast<char>((wrapped + 1) & 0xFF));
  }
  EXPECT_EQ(CheckImageFile(path, type, id, 0), 0u);
}

}  // namespace
}  // namespace padload
