// The compressed transfer takes any image: compression, the trial unpacking
// of the stream's start and the filler correction. What goes on the line is
// read back independently: the PAD frame around the stream (length, type,
// id, byte sum) and the stream itself, unpacked with libbz2, which must give
// the image as it was meant to be sent.
#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "procedures/compressed_transfer.h"
#include "fuzz_support.h"

namespace {

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The filler block that the correction for two box generations may rewrite,
// together with the image's byte sum at its end.
constexpr size_t kFillerStart = 0xBF00;
constexpr size_t kFillerEnd = kFillerStart + 16384;

void checkLine(const std::vector<uint8_t>& line, std::span<const uint8_t> image, int variant, uint32_t id,
               bool patch) {
  const size_t offset = variant == 2 ? 5 : 9;  // length, type, (id)
  if (line.size() < offset + 4) abort();
  const uint32_t length = bigEndian32(line.data());
  if (line.size() != offset + length + 4) abort();
  if (line[4] != variant) abort();
  if (variant == 4 && bigEndian32(line.data() + 5) != id) abort();
  uint32_t sum = 0;
  for (size_t i = offset; i < offset + length; ++i) sum += line[i];
  if (bigEndian32(line.data() + offset + length) != sum) abort();

  // The image as meant: with -x its type byte is the variant and, where
  // the header has room for it, its id the box's.
  std::vector<uint8_t> meant(image.begin(), image.end());
  if (patch && variant == 4 && meant.size() >= 9)
    for (int i = 0; i < 4; ++i) meant[5 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  if (patch && meant.size() > 4) meant[4] = static_cast<uint8_t>(variant);

  std::vector<char> unpacked(meant.size() + 1);
  unsigned unpackedLength = static_cast<unsigned>(unpacked.size());
  std::vector<char> stream(line.begin() + static_cast<long>(offset), line.begin() + static_cast<long>(offset + length));
  if (BZ2_bzBuffToBuffDecompress(unpacked.data(), &unpackedLength, stream.data(), length, 0, 0) != BZ_OK) abort();
  if (unpackedLength != meant.size()) abort();
  // Only the filler correction may change bytes: its block and the sum.
  const bool correctable = variant == 4 && (id == 0x40015 || id == 0x40017) && meant.size() >= kFillerEnd;
  for (size_t i = 0; i < meant.size(); ++i) {
    const bool mayChange = correctable && ((i >= kFillerStart && i < kFillerEnd) || i + 4 >= meant.size());
    if (static_cast<uint8_t>(unpacked[i]) != meant[i] && !mayChange) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  fuzz::NullConsole console;
  test::VirtualClock clock;
  auto line = std::make_shared<test::FakeLine>(clock);
  test::FakePort port(line);
  // The two ids with the filler correction, and one without.
  const uint32_t ids[] = {0x40015, 0x40017, 0x40001};
  const uint32_t id = ids[size % 3];
  const int variant = size % 2 ? 4 : 2;
  const bool patch = size % 5 == 0;
  const CompressedTransferOptions options{
      .variant = variant, .imageId = id, .patchHeader = patch, .showProgress = true};
  if (SendCompressedImage(port, {data, size}, options) != 1) abort();
  checkLine(line->written, {data, size}, variant, id, patch);
  return 0;
}
