// The byte code both ways: whatever the tool packs, in whatever blocks,
// boxsim's own decoder must turn back into the same bytes, with the one-bit
// padding at the end.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "byte_code_decoder.h"
#include "procedures/byte_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = data[0] % 64 + 1;
  const std::span<const uint8_t> source(data + 1, size - 1);

  padload::BytePacker packer;
  size_t consumed = 0;
  std::vector<uint8_t> packed, piece(block);
  for (;;) {
    const size_t n = packer.pack(source, consumed, piece);
    if (n == 0) break;
    packed.insert(packed.end(), piece.begin(), piece.begin() + static_cast<long>(n));
  }

  boxsim::ByteCodeDecoder decoder;
  std::vector<uint8_t> decoded;
  size_t at = 0;
  while (at < packed.size() && decoded.size() < source.size()) {
    const size_t take = std::min(block, packed.size() - at);
    at += decoder.decode({packed.data() + at, take}, decoded, source.size());
  }
  if (decoded.size() != source.size() || !std::equal(decoded.begin(), decoded.end(), source.begin())) abort();
  if (at != packed.size() || !decoder.endsWithPadding()) abort();
  return 0;
}
