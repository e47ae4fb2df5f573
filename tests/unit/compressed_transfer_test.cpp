#include "procedures/compressed_transfer.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "support/console_capture.h"
#include "support/fake_port.h"

namespace padload::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes unpack(const uint8_t* stream, size_t length, size_t expected) {
  Bytes out(expected + 16);
  unsigned outLength = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &outLength,
                                            const_cast<char*>(reinterpret_cast<const char*>(stream)),
                                            static_cast<unsigned>(length), 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(outLength);
  return out;
}

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

class CompressedTransferTest : public testing::Test {
protected:
  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
};

// What the box receives is a PAD image of its own: the stream's length,
// the variant's header, the bzip2 stream of the whole image and the
// stream's byte sum. Unpacked, it gives the image (patched when asked).
TEST_F(CompressedTransferTest, BuildsTheVariantsPadImageAroundTheStream) {
  const Bytes image = makePad(Bytes(50000, 0x42), 5, 0x10, 0x40015);
  const struct {
    int variant;
    uint32_t id;
    bool patch;
    size_t headerSize;
  } cases[] = {{2, 0, false, 1}, {4, 0x40015, false, 5}, {5, 0x4000B, true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    line->written.clear();
    ASSERT_EQ(SendCompressedImage(port, image,
                                  {.variant = c.variant, .imageId = c.id, .patchHeader = c.patch, .showProgress = true}),
              1);
    const Bytes& sent = line->written;
    const uint32_t length = readBigEndian32(sent.data());
    ASSERT_EQ(sent.size(), length + c.headerSize + 8);
    EXPECT_EQ(sent[4], c.variant);
    if (c.headerSize == 5) {
      EXPECT_EQ(readBigEndian32(&sent[5]), c.id);
    }
    const uint8_t* stream = sent.data() + 4 + c.headerSize;
    EXPECT_EQ(std::string(stream, stream + 4), "BZh1");
    EXPECT_EQ(readBigEndian32(stream + length), byteSum({stream, length}));

    Bytes expected = image;
    if (c.patch) {
      expected[4] = static_cast<uint8_t>(c.variant);
      writeBigEndian32(&expected[5], c.id);
    }
    EXPECT_EQ(unpack(stream, length, image.size()), expected);
  }
  EXPECT_EQ(console.out.find("Compressing file ...\n"), 0u);
}

// A stream whose start does not unpack far enough gets one correction for
// the two ids that carry a rewritable filler block; others are sent as
// they are after the notice.
TEST_F(CompressedTransferTest, PoorlyUnpackingStreamGetsTheFillerCorrection) {
  for (const uint32_t id : {0x40015u, 0x40016u}) {
    SCOPED_TRACE(id);
    console.out.clear();
    line->written.clear();
    Bytes payload = randomBytes(200000, id);
    // The filler block at 0xBF00 of the file, 9 bytes of framing before the payload.
    std::fill(payload.begin() + 0xBF00 - 9, payload.begin() + 0xBF00 - 9 + 16384, 0xFF);
    const Bytes image = makePad(payload, 5, 0x04, id);
    ASSERT_EQ(SendCompressedImage(port, image, {.variant = 4, .imageId = id}), 1);

    const Bytes unpacked = unpack(line->written.data() + 9, readBigEndian32(line->written.data()), image.size());
    ASSERT_EQ(unpacked.size(), image.size());
    const std::string notice1 = "Problem while downloading data, trying to correct: 1\n";
    const std::string notice2 = "Problem while downloading data, trying to correct: 2\n";
    if (id == 0x40015) {
      EXPECT_EQ(console.out, "Compressing file ...\n" + notice1 + notice2);
      for (size_t i = 0; i < 16384; ++i) ASSERT_EQ(unpacked[0xBF00 + i], static_cast<uint8_t>(i)) << i;
      // The image's own sum was made right for the new filler.
      const size_t n = unpacked.size();
      EXPECT_EQ(readBigEndian32(&unpacked[n - 4]), byteSum({unpacked.data() + 9, n - 13}));
    } else {
      EXPECT_EQ(console.out, "Compressing file ...\n" + notice1);
      EXPECT_EQ(unpacked, image);
    }
  }
}

TEST_F(CompressedTransferTest, BoxRepliesEndTheTransfer) {
  const Bytes image = makePad(randomBytes(60000, 3), 5, 0x04, 0x40001);
  line->send("ERROR: no space!");  // 16 bytes
  EXPECT_EQ(SendCompressedImage(port, image, {.variant = 4, .imageId = 0x40001}), 0);
  EXPECT_EQ(lastError(), ERR_BOX_ERROR);
  EXPECT_TRUE(console.out.ends_with("Message from the box:  (16)\nERROR: no space!\n\n")) << console.out;

  line->send("Flash's manufacturer and/or device ids dont match!");
  EXPECT_EQ(SendCompressedImage(port, image, {.variant = 4, .imageId = 0x40001}), 0);
  EXPECT_EQ(lastError(), ERR_FLASH_ID);

  line->send("STOP");
  EXPECT_EQ(SendCompressedImage(port, image, {.variant = 4, .imageId = 0x40001}), 0);
  EXPECT_EQ(lastError(), ERR_BOX_STOP);
}

// The limit bounds the whole transfer once the box has taken a byte.
TEST_F(CompressedTransferTest, OverallTimeOutEvenWhileTheBoxTakesBytes) {
  const Bytes image = makePad(randomBytes(60000, 4), 5, 0x04, 0x40001);
  line->writeDelayMs = 50000;
  EXPECT_EQ(SendCompressedImage(port, image, {.variant = 4, .imageId = 0x40001}), 0);
  EXPECT_EQ(lastError(), ERR_TIMEOUT);
}

}  // namespace
}  // namespace padload::test
