#include "procedures/byte_code.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace padload {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes packAll(const Bytes& source, size_t blockSize) {
  BytePacker packer;
  size_t consumed = 0;
  Bytes out;
  Bytes block(blockSize);
  for (;;) {
    const size_t n = packer.pack(source, consumed, block);
    if (n == 0) return out;
    out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
  }
}

TEST(BytePacker, PacksTheTableCodesAndPadsWithOnes) {
  const struct {
    Bytes in;
    Bytes out;
  } cases[] = {
      {{}, {}},
      {{0x00}, {0x3F}},              // 00 and six one-bits
      {{0x01, 0xFF}, {0x65, 0xDF}},  // 011001 01110 and five one-bits
      {{0x00, 0x00, 0x00, 0x00}, {0x00}},  // exactly one byte, nothing to pad
  };
  for (const auto& c : cases) EXPECT_EQ(packAll(c.in, 10240), c.out);
}

// Blocks cut the byte stream anywhere; the bit stream runs on regardless.
TEST(BytePacker, BlockBoundariesDoNotDisturbTheBitStream) {
  std::mt19937 random(7);
  Bytes source(5000);
  for (auto& b : source) b = static_cast<uint8_t>(random());
  const Bytes whole = packAll(source, 10240);
  for (size_t blockSize : {1u, 2u, 7u, 128u, 4096u}) EXPECT_EQ(packAll(source, blockSize), whole) << blockSize;
}

// Every code fits the table's promise: at most 13 bits, value below 2^length,
// and together a complete prefix-free code.
TEST(ByteCode, TableIsACompletePrefixFreeCode) {
  double kraft = 0;
  for (int b = 0; b < 256; ++b) {
    const ByteCode& c = byteCodeOf(static_cast<uint8_t>(b));
    ASSERT_GE(c.length, 2);
    ASSERT_LE(c.length, 13);
    EXPECT_LT(c.code, 1u << c.length) << b;
    kraft += 1.0 / (1u << c.length);
    for (int o = 0; o < b; ++o) {
      const ByteCode& d = byteCodeOf(static_cast<uint8_t>(o));
      const int common = std::min(c.length, d.length);
      EXPECT_NE(c.code >> (c.length - common), d.code >> (d.length - common)) << b << " and " << o;
    }
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
}

}  // namespace
}  // namespace padload
