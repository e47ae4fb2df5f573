#pragma once
#include <cstdint>
#include <span>

#include "platform/port/serial_port.h"

namespace padload {

// Send an image held in memory / the first `length` bytes of the transfer
// buffer with XMODEM (checksum variant). 0 when the transfer ended with EOT,
// 1 on failure.
int XmodemSendImage(SerialPort& port, std::span<const uint8_t> image);
int XmodemSendBuffer(SerialPort& port, uint32_t length);

// Waiting time without a byte from the receiver, summed over the whole
// transfer, after which the operator is told that the box does not answer.
// A poll of the line (yield the time slice, one read through the serial
// driver) costs about 10 us on the PCs the tool was made for, so this is
// what one million empty polls took there.
inline constexpr uint32_t kXmodemSilenceNoticeMs = 10000;
// What a receiver may take to answer a packet besides the packet's time on
// the line: a USB adapter holds received bytes up to 16 ms each way before
// passing them on, and the box needs a moment to check the block.
inline constexpr uint32_t kXmodemAnswerAllowanceMs = 40;
// The speed assumed for the packet's line time when the port does not tell.
inline constexpr uint32_t kSlowestLineBaud = 9600;

// Whole percent of `blocks` that `acks` stands for, rounded down. Wide
// arithmetic, so files of any size show their progress correctly.
uint32_t transferPercentage(uint64_t acks, uint64_t blocks);

}  // namespace padload
