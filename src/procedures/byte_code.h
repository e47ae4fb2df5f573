#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace padload {

// The fixed variable-length code in which the older bootloaders (and the
// hyper bootloader) take their data: every byte value has a bit string of 2
// to 13 bits; the strings form a complete prefix-free code.
struct ByteCode {
  uint8_t length;  // bits
  uint16_t code;   // the bits, right-aligned, most significant first on the line
};
const ByteCode& byteCodeOf(uint8_t byte);

// Packs a byte stream into the bit strings of its bytes, most significant
// bit first, and pads the end with one-bits to a whole byte. The state lives
// for one transfer: pending bits carry over from one block to the next.
class BytePacker {
public:
  // Fills `out` with up to out.size() packed bytes from `source`, starting
  // at `consumed` source bytes already taken (updated). At the source's end
  // the pending bits are flushed with one-bit padding. Returns the number of
  // bytes produced; 0 once everything has been flushed.
  size_t pack(std::span<const uint8_t> source, size_t& consumed, std::span<uint8_t> out);

private:
  uint32_t accumulator_ = 0;  // pending bits, left-aligned (oldest in bit 31)
  int free_ = 32;             // free bit positions below them
};

}  // namespace padload
