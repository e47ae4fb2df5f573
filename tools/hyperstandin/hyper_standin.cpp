// Writes the stand-in for the hyper bootloader image. The real image is
// code for the boxes and is not part of this repository; the stand-in has
// its size, its first bytes, the two texts the tool waits for and its byte
// sum, so that everything the tool does with the image (hyper.pad, its
// check, its upload) can be tested against boxsim, which is given it through
// PADLOAD_HYPER_IMAGE. The tool never carries it. A box cannot run it.
// Usage: hyper_standin OUT.bin

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kImageSize = 35632;
constexpr uint32_t kByteSum = 0x001FB81D;
constexpr uint8_t kFirstBytes[16] = {0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr const char* kTexts[] = {
    "padload stand-in for the hyper bootloader image: not code, a box cannot run it\n",
    "hyperboot\n",
    "\nEverything successfully finished.\n",
};
// Where the texts go: after the first bytes, spaced out.
constexpr size_t kTextOffsets[] = {0x40, 0x400, 0x800};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hyper_standin OUT.bin\n");
    return 2;
  }
  std::vector<uint8_t> image(kImageSize);
  std::memcpy(image.data(), kFirstBytes, sizeof kFirstBytes);
  for (size_t i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i)
    std::memcpy(image.data() + kTextOffsets[i], kTexts[i], std::strlen(kTexts[i]));

  // The filler: a repeating pattern at the end, then bytes raised one by one
  // until the sum is the real image's.
  const size_t fillFrom = 0x1000;
  for (size_t i = fillFrom; i < kImageSize; ++i) image[i] = static_cast<uint8_t>(0x20 + (i * 7) % 64);
  uint64_t sum = 0;
  for (uint8_t b : image) sum += b;
  if (sum > kByteSum) {
    std::fprintf(stderr, "hyper_standin: pattern sums above the target\n");
    return 1;
  }
  uint64_t missing = kByteSum - sum;
  for (size_t i = fillFrom; i < kImageSize && missing > 0; ++i) {
    const uint64_t add = missing < 0xFFu - image[i] ? missing : 0xFFu - image[i];
    image[i] = static_cast<uint8_t>(image[i] + add);
    missing -= add;
  }
  if (missing != 0) return 1;

  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
