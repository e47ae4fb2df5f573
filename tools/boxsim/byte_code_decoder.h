#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace boxsim {

// The box's decoder for the byte-coded stream the older menu bootloaders
// take after the answer "3": every byte value arrives as a bit string of 2
// to 13 bits, most significant bit first, the strings back to back across
// byte boundaries, and the last byte padded with one-bits. The box knows
// where the data ends from the image's own length field, not from the
// stream: the caller says how many bytes it wants.
class ByteCodeDecoder {
public:
  ByteCodeDecoder();

  // Decodes from `in` until `out` holds `wanted` bytes or `in` is used up.
  // Returns the input bytes it took; a byte whose bits are only partly
  // used is taken, and the rest of its bits wait for the next call.
  size_t decode(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t wanted);

  // After the last wanted byte: true when no code is half read and the
  // unused bits of the last input byte are all ones, the padding the end
  // of a stream carries.
  bool endsWithPadding() const;
  // Unused bits left in the last input byte.
  int bitsLeft() const { return bitsLeft_; }

private:
  uint8_t byte_ = 0;
  int bitsLeft_ = 0;
  uint16_t node_ = 0;
};

// Whether the code table is a complete prefix-free code: every bit string
// leads to exactly one byte value. The decoder relies on it.
bool byteCodeTableIsComplete();

}  // namespace boxsim
