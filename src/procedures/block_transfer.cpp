#include "procedures/block_transfer.h"

#include <algorithm>

#include "common/buffers.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "procedures/reply_scanner.h"
#include "procedures/stream_report.h"

namespace padload {

namespace {

// A header block is announced by this byte and its length.
constexpr uint8_t kHeaderPrefix = 0x11;
constexpr size_t kHeaderPrefixSize = 2;
// The box needs a moment after the header block before the image follows.
constexpr uint32_t kHeaderPauseMs = 1000;

enum class HeaderState { Off, ExpectPrefix, HeaderNext, PauseDue };

// The block stream's own part of the loop: the block scanner judges the
// box's text, the pause after a header block comes with the next write, and
// the progress shown counts the image bytes of the blocks handed to the
// loop, as the operator has always seen it. Whoever watches the run hears
// the image bytes the box has taken: those of earlier blocks, and of the
// block on its way the share of its bytes taken (a packed block's bytes
// stand for its image bytes evenly), so that a box that stopped taking
// shows as waiting rather than as a transfer going on.
struct BlockRules : StreamRules {
  BlockRules(bool showProgress, bool headerMode, uint64_t size)
      : header(headerMode ? HeaderState::ExpectPrefix : HeaderState::Off), imageSize(size),
        progress(showProgress, PercentRounding::Down) {}

  uint32_t judge(std::span<const uint8_t> reply) override { return scanner.scan(reply); }
  void afterWrite(size_t) override {
    if (header != HeaderState::PauseDue) return;
    sleepMs(kHeaderPauseMs);
    header = HeaderState::Off;
  }
  void afterTurn(size_t sent) override {
    const uint64_t ofBlock = blockBytes == 0 ? 0 : blockConsumed * std::min<uint64_t>(sent, blockBytes) / blockBytes;
    progress.report(consumedBefore + blockConsumed, imageSize, consumedBefore + ofBlock);
  }
  // The next block: `bytes` on the line carrying `consumed` image bytes.
  void nextBlock(size_t bytes, size_t consumed) {
    consumedBefore += blockConsumed;
    blockBytes = bytes;
    blockConsumed = consumed;
  }

  HeaderState header;
  BlockReplyScanner scanner;
  uint64_t consumedBefore = 0;  // image bytes in the blocks sent before
  uint64_t blockBytes = 0;      // the block on its way
  uint64_t blockConsumed = 0;   // its image bytes
  uint64_t imageSize;
  StreamProgress progress;
};

}  // namespace

void ReadTransferBlock(TransferSource& source, std::span<uint8_t> out, size_t& produced, size_t& consumed,
                       bool packing) {
  const size_t before = source.consumed;
  if (packing) {
    produced = source.packer.pack(source.image, source.consumed, out);
  } else {
    produced = std::min(out.size(), source.image.size() - source.consumed);
    std::copy_n(source.image.begin() + static_cast<long>(source.consumed), produced, out.begin());
    source.consumed += produced;
  }
  consumed = source.consumed - before;
}

int SendFileInBlocks(SerialPort& port, std::span<const uint8_t> image, const BlockTransferOptions& options) {
  const bool headerMode = options.headerBlockFirst;
  BlockRules rules(options.showProgress, headerMode, image.size());
  StreamSender sender(port, {.limit = StreamLimit::SinceLastSign, .limitMs = options.idleTimeoutMs}, rules);
  const bool packing = options.packBytes && !headerMode;
  size_t blockSize = headerMode ? kHeaderPrefixSize : kTransferBlockSize;

  TransferSource source;
  source.image = image;
  uint8_t* block = receiveBuffer();
  for (;;) {
    size_t produced = 0;
    size_t consumed = 0;
    ReadTransferBlock(source, {block, blockSize}, produced, consumed, packing);
    if (produced == 0) return 1;

    if (rules.header == HeaderState::ExpectPrefix) {
      // An announced header of no bytes would end the stream after the
      // prefix as if it were complete: such a prefix is taken as no header.
      const bool announced = produced == kHeaderPrefixSize && block[0] == kHeaderPrefix && block[1] != 0;
      blockSize = announced ? block[1] : kTransferBlockSize;
      rules.header = announced ? HeaderState::HeaderNext : HeaderState::Off;
    } else if (rules.header == HeaderState::HeaderNext) {
      rules.header = HeaderState::PauseDue;
      blockSize = kTransferBlockSize;
    }
    rules.nextBlock(produced, consumed);

    if (const uint32_t code = sender.send({block, produced})) {
      setLastError(code);
      return 0;
    }
  }
}

}  // namespace padload
