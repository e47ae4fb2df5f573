#include "procedures/image_patch.h"

#include <gtest/gtest.h>

#include "support/test_files.h"
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "common/buffers.h"
#include "support/console_capture.h"

namespace padload {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardSpan = 4096;
constexpr uint32_t kNewId = 0xC0006;

class ImagePatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::memset(transferBuffer(), kGuard, kTransferBufferSize);
  }

  // Patches `file` and checks the loaded copy: the id in exactly the fields
  // starting at `idOffsets`, every other byte as in the file, and the bytes
  // after the file's end untouched.
  void expectPatched(const Bytes& file, const std::set<size_t>& idOffsets) {
    uint32_t length = 0;
    ASSERT_EQ(loadAndPatchImage(file, kNewId, length), 0);
    ASSERT_EQ(length, file.size());
    Bytes expected = file;
    for (size_t offset : idOffsets) writeBigEndian32(expected.data() + offset, kNewId);
    const uint8_t* buffer = transferBuffer();
    EXPECT_EQ(Bytes(buffer, buffer + file.size()), expected);
    EXPECT_EQ(Bytes(buffer + file.size(), buffer + file.size() + kGuardSpan), Bytes(kGuardSpan, kGuard));
  }
};

TEST_F(ImagePatchTest, WritesIdIntoHeaderAndEverySection) {
  const uint32_t lengths[] = {0, 20, 5};
  const Bytes file = makePad(makeSectionedPayload(0x180002, lengths, 7), 5, 0x10, 0x180002);
  // Sections at 9, 9 + 48 + 0 = 57 and 57 + 48 + 20 = 125; the sum stays as stored.
  expectPatched(file, {5, 9 + 16, 57 + 16, 125 + 16});
  const uint8_t* buffer = transferBuffer();
  EXPECT_EQ(Bytes(buffer + 5, buffer + 9), (Bytes{0x00, 0x0C, 0x00, 0x06}));
  EXPECT_EQ(Bytes(buffer + 25, buffer + 29), (Bytes{0x00, 0x0C, 0x00, 0x06}));
}

// Files too short to hold a section's id field before the trailing sum are
// patched in the header only; a file without a whole header id not at all.
TEST_F(ImagePatchTest, ShortFilesPatchedInHeaderOnly) {
  const struct {
    size_t size;
    std::set<size_t> idOffsets;
  } cases[] = {{7, {}}, {9, {5}}, {13, {5}}, {14, {5}}, {30, {5}}, {32, {5}}, {33, {5, 25}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes file(c.size);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(0x30 + i);
    expectPatched(file, c.idOffsets);
  }
}

// Section lengths that point past the file, into the trailing sum, or wrap a
// 32-bit offset back to the start end the walk without a stray write.
TEST_F(ImagePatchTest, HostileSectionLengthsStayInsideFile) {
  const struct {
    const char* name;
    std::vector<uint32_t> lengths;  // section lengths written at 9, then at each next start
    std::set<size_t> idOffsets;
  } cases[] = {
      {"huge", {0xFFFFFFF0u}, {5, 25}},
      {"all_ones", {0xFFFFFFFFu}, {5, 25}},
      {"next_id_past_end", {33}, {5, 25}},        // next section at 90 of 100
      {"next_id_over_sum", {21}, {5, 25}},        // next id field at 94..97, sum at 96
      {"next_at_sum", {39}, {5, 25}},             // next section starts at the sum
      {"wraps_to_start", {0, 0xFFFFFFFFu - 57 - 48 + 1 + 9}, {5, 25, 73}},
      {"length_over_sum", {15}, {5, 25, 88}},     // section at 72: id fits, length field does not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(100, 0x11);
    size_t start = 9;
    for (uint32_t length : c.lengths) {
      ASSERT_LE(start + kSectionLengthOffset + 4, file.size());
      writeBigEndian32(file.data() + start + kSectionLengthOffset, length);
      start += kSectionHeaderSize + length;
    }
    expectPatched(file, c.idOffsets);
  }
}

TEST_F(ImagePatchTest, ImageFillingTheBufferExactlyLoads) {
  const Bytes full(kTransferBufferSize, 0);
  uint32_t length = 0;
  ASSERT_EQ(loadAndPatchImage(full, kNewId, length), 0);
  EXPECT_EQ(length, kTransferBufferSize);
  EXPECT_EQ(transferBuffer()[kTransferBufferSize - 1], 0);
}

TEST_F(ImagePatchTest, OversizedImageRefusedBeforeCopying) {
  test::ConsoleCapture console;
  const Bytes big(kTransferBufferSize + 1, 0);
  uint32_t length = 1234;
  EXPECT_EQ(loadAndPatchImage(big, kNewId, length), 1);
  EXPECT_EQ(length, 1234u);
  EXPECT_EQ(console.err, "Cannot patch the image: it has 3145729 bytes, more than the 3145728 bytes of the transfer buffer\n");
  EXPECT_EQ(transferBuffer()[0], kGuard);
  EXPECT_EQ(transferBuffer()[kTransferBufferSize - 1], kGuard);
}

}  // namespace
}  // namespace padload
