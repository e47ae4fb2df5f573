#include "common/buffers.h"

namespace padload {

namespace {
uint8_t gReceiveBuffer[kReceiveBufferSize];
uint8_t gTransferBuffer[kTransferBufferSize];
}  // namespace

uint8_t* receiveBuffer() { return gReceiveBuffer; }
uint8_t* transferBuffer() { return gTransferBuffer; }

}  // namespace padload
