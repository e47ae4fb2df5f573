#pragma once
#include <cstddef>
#include <cstdint>

namespace padload {

// The XMODEM checksum variant as both ends of the line see it: a 132-byte
// packet of SOH, block number, its complement, 128 data bytes and their
// 8-bit sum; EOT ends the transfer; the receiver answers ACK, NAK or CAN.
inline constexpr uint8_t kXmodemSoh = 0x01;
inline constexpr uint8_t kXmodemEot = 0x04;
inline constexpr uint8_t kXmodemAck = 0x06;
inline constexpr uint8_t kXmodemNak = 0x15;
inline constexpr uint8_t kXmodemCan = 0x18;

inline constexpr size_t kXmodemDataSize = 128;
inline constexpr size_t kXmodemHeaderSize = 3;
inline constexpr size_t kXmodemPacketSize = kXmodemHeaderSize + kXmodemDataSize + 1;

// Sum of the 128 data bytes modulo 256.
inline uint8_t xmodemChecksum(const uint8_t* data) {
  uint8_t sum = 0;
  for (size_t i = 0; i < kXmodemDataSize; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

}  // namespace padload
