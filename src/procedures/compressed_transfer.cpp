#include "procedures/compressed_transfer.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

#include "common/buffers.h"
#include "image/pad_format.h"
#include "messages/messages.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/block_transfer.h"
#include "procedures/reply_scanner.h"
#include "status/status_events.h"
#include "messages/notes.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

constexpr int kBlockSize100k = 1;
constexpr int kWorkFactor = 30;

// The start of the stream is unpacked on trial: this much input, into an
// area of the same size.
constexpr size_t kTrialSize = 153600;
constexpr int kMaxAttempts = 10;
// Two box generations cannot take a stream whose start unpacks too little;
// their images carry a block of 0xFF filler that may be rewritten.
constexpr uint32_t kFillerCorrectedIds[] = {0x40015, 0x40017};
constexpr size_t kFillerOffset = 0xBF00;
constexpr size_t kFillerSize = 16384;

constexpr size_t kTypeOffset = 4;
constexpr size_t kIdOffset = 5;
constexpr size_t kSumSize = 4;
constexpr uint32_t kWaitForRoomMs = 10;

bool carriesId(int variant) { return variant >= 4 && variant <= 6; }
size_t headerSize(int variant) { return carriesId(variant) ? 5 : 1; }
size_t dataOffset(int variant) { return 4 + headerSize(variant); }

bool fillerCorrectable(uint32_t imageId) {
  return std::find(std::begin(kFillerCorrectedIds), std::end(kFillerCorrectedIds), imageId) !=
         std::end(kFillerCorrectedIds);
}

bool fillerUntouched(const uint8_t* image, size_t n) {
  if (n < kFillerOffset + kFillerSize) return false;
  return std::all_of(image + kFillerOffset, image + kFillerOffset + kFillerSize, [](uint8_t b) { return b == 0xFF; });
}

// Rewrites the filler with a pattern that compresses less evenly and puts
// the image's byte sum right again.
void rewriteFiller(uint8_t* image, size_t n, int attempt, int variant) {
  for (size_t i = 0; i < kFillerSize; ++i) image[kFillerOffset + i] = static_cast<uint8_t>((attempt * i) % 256);
  const size_t first = dataOffset(variant);
  if (n < first + kSumSize) return;
  const uint32_t sum = byteSum({image + first, n - kSumSize - first});
  writeBigEndian32(image + n - kSumSize, sum);
}

// Whether the stream's start unpacks to a trial area's worth before its
// input runs out.
bool trialUnpacks(const uint8_t* stream, unsigned streamLength) {
  static char trial[kTrialSize];
  unsigned outLength = kTrialSize;
  const unsigned inLength = std::min<unsigned>(streamLength, kTrialSize);
  const int rc = BZ2_bzBuffToBuffDecompress(trial, &outLength,
                                            const_cast<char*>(reinterpret_cast<const char*>(stream)), inLength, 0, 0);
  return rc != BZ_UNEXPECTED_EOF;
}

// Streams the `total` bytes of the packed buffer.
int sendPacked(SerialPort& port, size_t total, uint32_t timeoutMs, bool progress) {
  const uint8_t* packed = packedBuffer();
  static uint8_t reply[kTransferBlockSize + 1];
  CompressedReplyScanner scanner;
  RememberBoxWords({});
  int shownPercent = 0;
  size_t rest = total;
  bool accepted = false;
  uint32_t start = nowMs();
  // The box may stop taking bytes for long (its limit is minutes): the
  // operator hears about it before.
  QuietWait quiet(start, kQuietFlashNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::LineTakesBytes));
  while (rest > 0) {
    size_t written = 0;
    const size_t piece = std::min(rest, kTransferBlockSize);
    if (!port.write(packed + total - rest, piece, written) && lastError() != kErrorCounterTimeout) return 0;
    // The limit runs from the first byte the box took, over the rest of
    // the whole transfer.
    if (!accepted) {
      start = nowMs();
      accepted = written > 0;
    } else if (timeoutMs != 0 && elapsedSince(start) > timeoutMs) {
      setLastError(ERR_TIMEOUT);
      return 0;
    }
    statusProgress(total - rest, total);
    if (progress) {
      int percent = static_cast<int>(static_cast<uint64_t>(total - rest) * 100 / total);
      if (percent > 98) percent = 100;
      if (percent > shownPercent) {
        shownPercent = percent;
        showTransferProgress(percent);
      }
    }
    port.clearErrors();
    const long got = port.read(reply, kTransferBlockSize);
    if (got < 0 && lastError() == kErrorOperationAborted) return 0;
    if (got > 0) {
      reply[got] = 0;
      RememberBoxWords({reply, static_cast<size_t>(got)});
      switch (scanner.scan({reply, static_cast<size_t>(got)})) {
        case CompressedReplyScanner::Verdict::GoOn:
          break;
        case CompressedReplyScanner::Verdict::FlashId:
          setLastError(ERR_FLASH_ID);
          return 0;
        case CompressedReplyScanner::Verdict::BoxError:
          printInParentheses(Stream::Out, Msg::MessageFromBox, static_cast<int>(got));
          consolePrintf(Stream::Out, "%s\n\n", reinterpret_cast<const char*>(reply));
          setLastError(ERR_BOX_ERROR);
          return 0;
        case CompressedReplyScanner::Verdict::Fault:
          setLastError(ERR_BOX_FAULT);
          return 0;
      }
    }
    rest -= written;
    if (written > 0 || got > 0) {
      quiet.progressed(nowMs());
    } else {
      port.waitReadable(kWaitForRoomMs);
      quiet.check(nowMs());
    }
  }
  return 1;
}

}  // namespace

int SendCompressedImage(SerialPort& port, std::span<const uint8_t> image, const CompressedTransferOptions& options) {
  const int variant = options.variant;
  const uint32_t imageId = options.imageId;
  const uint32_t timeoutMs = options.timeoutMs;
  const bool progress = options.showProgress;
  // The procedures' own size limits lie below the transfer buffer, and the
  // driver refuses a larger image with -c before the box is contacted; a
  // cut-off copy must never go out as if it were the whole image.
  if (image.size() > kTransferBufferSize) {
    consolePrintf(Stream::Err, "Cannot compress the image: it has %zu bytes, more than the %zu bytes of the transfer buffer\n",
                  image.size(), kTransferBufferSize);
    return 0;
  }
  uint8_t* source = transferBuffer();
  const size_t n = image.size();
  std::memcpy(source, image.data(), n);
  if (options.patchHeader) {
    if (carriesId(variant) && n >= kIdOffset + 4) writeBigEndian32(source + kIdOffset, imageId);
    if (n > kTypeOffset) source[kTypeOffset] = static_cast<uint8_t>(variant);
  }

  printLine(Stream::Out, Msg::CompressingFile);
  uint8_t* packed = packedBuffer();
  if (variant != 2 && !carriesId(variant)) {
    consolePrintf(Stream::Err, "\nYou cannot use compressed download with this version (%i)\n", variant);
    std::memcpy(packed, source, n);
    if (n > kTypeOffset) packed[kTypeOffset] = 4;
    return n == 0 ? 1 : sendPacked(port, n, timeoutMs, progress);
  }

  const size_t offset = dataOffset(variant);
  unsigned streamLength = 0;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    streamLength = static_cast<unsigned>(kPackedBufferSize - offset - kSumSize);
    const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed + offset), &streamLength,
                                            reinterpret_cast<char*>(source), static_cast<unsigned>(n),
                                            kBlockSize100k, 0, kWorkFactor);
    if (rc != BZ_OK) {
      consolePrintf(Stream::Err, "\ncan not compress file (rc=%i)!!\nSwitch off settop box !!\n", rc);
      return 0;
    }
    if (!carriesId(variant) || trialUnpacks(packed + offset, streamLength)) break;
    printNumber(Stream::Out, Msg::TryingToCorrect, attempt);
    if (!fillerCorrectable(imageId) || !fillerUntouched(source, n)) break;
    rewriteFiller(source, n, attempt, variant);
    if (attempt == kMaxAttempts) break;
  }

  writeBigEndian32(packed, streamLength);
  packed[kTypeOffset] = static_cast<uint8_t>(variant);
  if (carriesId(variant)) writeBigEndian32(packed + kIdOffset, imageId);
  writeBigEndian32(packed + offset + streamLength, byteSum({packed + offset, streamLength}));
  return sendPacked(port, offset + streamLength + kSumSize, timeoutMs, progress);
}

}  // namespace padload
