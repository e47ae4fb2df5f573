#pragma once
#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace padload {

// Send a file / the first `length` bytes of the transfer buffer with XMODEM
// (checksum variant). 0 when the transfer ended with EOT, 1 on failure.
int XmodemSendFile(SerialPort& port, const std::string& path);
int XmodemSendBuffer(SerialPort& port, uint32_t length);

// Waiting time without a byte from the receiver, summed over the whole
// transfer, after which the operator is told that the box does not answer.
// A poll of the line (yield the time slice, one read through the serial
// driver) costs about 10 us on the PCs the tool was made for, so this is
// what one million empty polls took there.
inline constexpr uint32_t kXmodemSilenceNoticeMs = 10000;

// Whole percent of `blocks` that `acks` stands for, rounded down. Wide
// arithmetic, so files of any size show their progress correctly.
uint32_t TransferPercentage(uint64_t acks, uint64_t blocks);

}  // namespace padload
