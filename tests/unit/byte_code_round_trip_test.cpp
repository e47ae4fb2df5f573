// The tool's byte packer against the box's own decoder (boxsim's, written
// from the box's code table): whatever the tool packs, the box must get
// back byte for byte, with only one-bit padding after the last code.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "byte_code_decoder.h"
#include "procedures/byte_code.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs in blocks of `blockSize` as the block transfer does; the packer's
// pending bits carry over from one block to the next.
Bytes pack(const Bytes& data, size_t blockSize) {
  padload::BytePacker packer;
  Bytes stream;
  Bytes block(blockSize);
  size_t consumed = 0;
  for (;;) {
    const size_t produced = packer.pack(data, consumed, block);
    if (produced == 0) return stream;
    stream.insert(stream.end(), block.begin(), block.begin() + long(produced));
  }
}

// Decodes in pieces of `pieceSize` line bytes, as the box takes them.
Bytes decode(const Bytes& stream, size_t wanted, size_t pieceSize, boxsim::ByteCodeDecoder& decoder, size_t& used) {
  Bytes out;
  used = 0;
  while (used < stream.size() && out.size() < wanted) {
    const size_t piece = std::min(pieceSize, stream.size() - used);
    const size_t took = decoder.decode(std::span<const uint8_t>(stream).subspan(used, piece), out, wanted);
    used += took;
    if (took < piece) break;
  }
  return out;
}

TEST(ByteCodeRoundTrip, TheBoxCodeTableIsACompletePrefixFreeCode) {
  EXPECT_TRUE(boxsim::byteCodeTableIsComplete());
}

TEST(ByteCodeRoundTrip, RandomDataComesBackWhateverTheBlockAndPieceSizes) {
  std::mt19937 random(20240611);
  struct Case {
    size_t size;
    size_t block;
    size_t piece;
    int distribution;  // 0: uniform bytes, 1: mostly 0x00 and 0xFF, 2: one value
  };
  const Case cases[] = {
      {1, 10240, 1, 0},     {2, 1, 1, 0},         {255, 7, 3, 0},         {4096, 10240, 4096, 0},
      {100003, 10240, 1000, 0}, {65536, 333, 17, 1}, {30000, 10240, 9999, 2}, {256 * 40, 10240, 512, 0},
  };
  for (const Case& c : cases) {
    Bytes data(c.size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < data.size(); ++i) {
      const int v = byte(random);
      data[i] = c.distribution == 0 ? uint8_t(v) : c.distribution == 1 ? uint8_t(v < 128 ? 0x00 : v < 250 ? 0xFF : v)
                                                                       : uint8_t(0x9A);
    }
    const Bytes stream = pack(data, c.block);
    boxsim::ByteCodeDecoder decoder;
    size_t used = 0;
    const Bytes back = decode(stream, data.size(), c.piece, decoder, used);
    EXPECT_EQ(back, data) << c.size << " bytes in blocks of " << c.block;
    EXPECT_EQ(used, stream.size()) << "line bytes left after the data, " << c.size << " bytes";
    EXPECT_TRUE(decoder.endsWithPadding()) << c.size << " bytes";
  }
}

TEST(ByteCodeRoundTrip, EveryByteValueAloneAndAfterEveryOther) {
  Bytes data;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; b += 17) {
      data.push_back(uint8_t(a));
      data.push_back(uint8_t(b));
    }
  const Bytes stream = pack(data, 10240);
  boxsim::ByteCodeDecoder decoder;
  size_t used = 0;
  EXPECT_EQ(decode(stream, data.size(), 10240, decoder, used), data);
  EXPECT_TRUE(decoder.endsWithPadding());
}

// The box's view of the padding: a half-read code or a zero bit after the
// last wanted byte is no end of a stream.
TEST(ByteCodeRoundTrip, TheBoxKnowsPaddingFromDataBits) {
  struct Case {
    Bytes line;
    size_t wanted;
    Bytes data;
    bool padded;
  };
  const Case cases[] = {
      {{0x3F}, 1, {0x00}, true},              // 00 then six one-bits
      {{0x65, 0xDF}, 2, {0x01, 0xFF}, true},  // 011001 01110 then five one-bits
      {{0x3E}, 1, {0x00}, false},             // a zero among the padding
      {{0x00}, 4, {0x00, 0x00, 0x00, 0x00}, true},  // ends on the byte boundary
      {{0x64}, 1, {0x01}, false},             // 011001, then 00 starts another code
  };
  for (const Case& c : cases) {
    boxsim::ByteCodeDecoder decoder;
    Bytes out;
    decoder.decode(c.line, out, c.wanted);
    EXPECT_EQ(out, c.data);
    EXPECT_EQ(decoder.endsWithPadding(), c.padded) << int(c.line[0]);
  }
}

}  // namespace
