#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/port/serial_port.h"
#include "procedures/byte_code.h"
#include "procedures/stream_sender.h"

namespace padload {

// The image being streamed and how far it has been read.
struct TransferSource {
  std::span<const uint8_t> image;
  size_t consumed = 0;
  BytePacker packer;
};

// The next block of at most out.size() bytes: the image's bytes as they
// are, or packed with the byte code. `produced` and `consumed` tell the
// block's size and how many image bytes it took. An empty block means the
// image is done.
void ReadTransferBlock(TransferSource& source, std::span<uint8_t> out, size_t& produced, size_t& consumed,
                       bool packing);

// How SendFileInBlocks sends an image.
struct BlockTransferOptions {
  bool showProgress = false;  // the "transfered" percentage on the console
  bool packBytes = false;     // the blocks packed with the byte code
  // The image starts with 0x11 and the length N of a header block, which
  // goes out unpacked first, followed by a pause of one second.
  bool headerBlockFirst = false;
  // The box neither took a byte nor said anything for this long: the
  // transfer has failed (0: no limit).
  uint32_t idleTimeoutMs = kTransferIdleTimeoutMs;
};

// Streams the image to the box in blocks of 10,240 bytes (plain or packed),
// watching the box's text after every write. Returns 1 when everything was
// sent, 0 with the reason in lastError(): ERR_TIMEOUT after the idle limit,
// ERR_BOX_ERROR, ERR_BOX_STOP, ERR_BOX_FAULT from the box's text, or the
// port's own code.
int SendFileInBlocks(SerialPort& port, std::span<const uint8_t> image, const BlockTransferOptions& options);

}  // namespace padload
