/*
 * Holds the three fixed-size buffers as zero-initialised static storage; each accessor always
 * returns the same shared pointer.
 */
#include "common/buffers.h"

namespace padload {

namespace {
uint8_t gReceiveBuffer[kReceiveBufferSize];
uint8_t gTransferBuffer[kTransferBufferSize];
uint8_t gPackedBuffer[kPackedBufferSize];
}  // namespace

uint8_t* receiveBuffer() { return gReceiveBuffer; }
uint8_t* transferBuffer() { return gTransferBuffer; }
uint8_t* packedBuffer() { return gPackedBuffer; }

}  // namespace padload
