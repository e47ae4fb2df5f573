#include "procedures/block_transfer.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/buffers.h"
#include "messages/messages.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/reply_scanner.h"
#include "status/status_events.h"
#include "messages/notes.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

// A header block is announced by this byte and its length.
constexpr uint8_t kHeaderPrefix = 0x11;
constexpr size_t kHeaderPrefixSize = 2;
// The box needs a moment after the header block before the image follows.
constexpr uint32_t kHeaderPauseMs = 1000;
// When the box neither takes a byte nor says anything, the next attempt
// waits this long in the kernel for a word from it.
constexpr uint32_t kWaitForRoomMs = 10;

enum class HeaderState { Off, ExpectPrefix, HeaderNext, PauseDue };

// Between writes the box's text is read without waiting: up to a block's
// worth, and one byte more for the terminating NUL the scan stops at.
constexpr size_t kReplyBufferSize = kTransferBlockSize + 1;

struct BlockSender {
  BlockSender(SerialPort& p, uint32_t timeoutMs, bool showProgress, bool headerMode)
      : port(p), idleTimeoutMs(timeoutMs), progress(showProgress),
        header(headerMode ? HeaderState::ExpectPrefix : HeaderState::Off),
        quiet(nowMs(), kQuietFlashNoticeMs, quietWaitNotice(p.path(), QuietWaitSubject::LineTakesBytes)) {}
  SerialPort& port;
  uint32_t idleTimeoutMs;
  bool progress;
  HeaderState header;
  BlockReplyScanner scanner;
  uint64_t progressTotal = 0;  // image bytes consumed, times 100
  uint64_t imageSize = 0;
  int shownPercent = 0;
  uint8_t reply[kReplyBufferSize] = {};
  // The box may hold the line for long (the idle limit is minutes): the
  // operator hears about it before.
  QuietWait quiet;
};

void showProgress(BlockSender& s) {
  statusProgress(s.progressTotal / 100, s.imageSize);
  if (!s.progress || s.imageSize == 0) return;
  const int percent = static_cast<int>(s.progressTotal / s.imageSize);
  if (percent <= s.shownPercent) return;
  s.shownPercent = percent;
  showTransferProgress(percent);
}

// Sends one block; the box's text is read after every write call. Returns
// 0 to go on, or the code that ends the transfer.
uint32_t sendBlock(BlockSender& s, const uint8_t* block, size_t size) {
  uint32_t idleStart = nowMs();
  s.quiet.progressed(idleStart);
  size_t done = 0;
  while (done < size) {
    size_t written = 0;
    if (!s.port.write(block + done, size - done, written) && lastError() != kErrorCounterTimeout) return lastError();
    s.port.clearErrors();
    if (s.header == HeaderState::PauseDue) {
      sleepMs(kHeaderPauseMs);
      s.header = HeaderState::Off;
    }
    const long got = s.port.read(s.reply, kReplyBufferSize - 1);
    if (got > 0) {
      if (const uint32_t code = s.scanner.scan({s.reply, static_cast<size_t>(got)})) {
        RememberBoxWords({s.reply, static_cast<size_t>(got)});
        return code;
      }
    }
    done += written;
    if (written > 0 || got > 0) {
      idleStart = nowMs();
      s.quiet.progressed(idleStart);
    } else if (s.idleTimeoutMs != 0 && elapsedSince(idleStart) > s.idleTimeoutMs) {
      return ERR_TIMEOUT;
    } else if (got < 0 && lastError() == kErrorOperationAborted) {
      // A line that hung up never takes another byte.
      return kErrorOperationAborted;
    } else {
      // The box holds the line: wait for room or a word from it, briefly.
      s.port.waitReadable(kWaitForRoomMs);
      s.quiet.check(nowMs());
    }
    showProgress(s);
  }
  return 0;
}

}  // namespace

void showTransferProgress(int percent) {
  printPercent(Stream::Out, Msg::Transferred, percent);
  consoleWrite(Stream::Out, std::string(27, '\b'));
}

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

namespace {
std::string lastBoxWords;
}  // namespace

void RememberBoxWords(std::span<const uint8_t> reply) {
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  // From the box's error mark, where it is in this read, to the line's end.
  size_t from = text.find("ERROR:");
  if (from == std::string_view::npos) from = 0;
  lastBoxWords.clear();
  for (size_t i = from; i < text.size() && lastBoxWords.size() < 120; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (lastBoxWords.empty()) continue;
      break;
    }
    if (c >= ' ' && c < 127) lastBoxWords += c;
  }
}

const std::string& LastBoxWords() { return lastBoxWords; }

int SendFileInBlocks(SerialPort& port, std::span<const uint8_t> image, const BlockTransferOptions& options) {
  lastBoxWords.clear();
  const bool headerMode = options.headerBlockFirst;
  BlockSender s(port, options.idleTimeoutMs, options.showProgress, headerMode);
  s.imageSize = image.size();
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

    if (s.header == HeaderState::ExpectPrefix) {
      // An announced header of no bytes would end the stream after the
      // prefix as if it were complete: such a prefix is taken as no header.
      const bool announced = produced == kHeaderPrefixSize && block[0] == kHeaderPrefix && block[1] != 0;
      blockSize = announced ? block[1] : kTransferBlockSize;
      s.header = announced ? HeaderState::HeaderNext : HeaderState::Off;
    } else if (s.header == HeaderState::HeaderNext) {
      s.header = HeaderState::PauseDue;
      blockSize = kTransferBlockSize;
    }
    s.progressTotal += 100u * consumed;

    if (const uint32_t code = sendBlock(s, block, produced)) {
      setLastError(code);
      return 0;
    }
  }
}

void ReportTransferFailure(uint32_t code) {
  switch (code) {
    case ERR_TIMEOUT:
      printLineGap(Stream::Err, Msg::BoxDoesNotRespond);
      break;
    case ERR_BOX_FAULT:
      printLineGap(Stream::Err, Msg::TransferErrors);
      break;
    case ERR_FLASH_ID:
      printLine(Stream::Err, Msg::FlashIdsDontMatch);
      break;
    case ERR_BOX_ERROR:
      printLine(Stream::Err, Msg::BoxError);
      break;
    default:
      printNumberGap(Stream::Err, Msg::FatalError, static_cast<int>(code));
      break;
  }
}

}  // namespace padload
