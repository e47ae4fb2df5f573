#pragma once
#include <cstddef>
#include <cstdint>

namespace padload {

// The receive buffer in which the box's text is collected: at most
// kReceiveCapacity bytes and a terminating NUL.
inline constexpr size_t kReceiveBufferSize = 10240;
inline constexpr size_t kReceiveCapacity = kReceiveBufferSize - 1;
uint8_t* receiveBuffer();

// The transfer buffer that holds a whole image sent from memory.
inline constexpr size_t kTransferBufferSize = 3145728;
uint8_t* transferBuffer();

// The compressed image built from the transfer buffer's contents.
inline constexpr size_t kPackedBufferSize = 3145728;
uint8_t* packedBuffer();

}  // namespace padload
