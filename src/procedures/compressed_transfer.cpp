#include "procedures/compressed_transfer.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

#include "common/buffers.h"
#include "common/bzip2_settings.h"
#include "image/pad_format.h"
#include "messages/messages.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/reply_scanner.h"
#include "procedures/stream_report.h"
#include "procedures/stream_sender.h"

namespace padload {

namespace {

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

// The compressed stream's own part of the loop: the compressed scanner
// judges the box's text (and shows it when the box reports an error), and
// the progress counts the stream's bytes the box took before each write.
struct PackedRules : StreamRules {
  PackedRules(bool showProgress, size_t streamSize)
      : total(streamSize), progress(showProgress, PercentRounding::FullFrom99) {}

  uint32_t judge(std::span<const uint8_t> reply) override {
    switch (scanner.scan(reply)) {
      case CompressedReplyScanner::Verdict::GoOn:
        return 0;
      case CompressedReplyScanner::Verdict::FlashId:
        return ERR_FLASH_ID;
      case CompressedReplyScanner::Verdict::BoxError:
        printInParentheses(Stream::Out, Msg::MessageFromBox, static_cast<int>(reply.size()));
        consolePrintf(Stream::Out, "%s\n\n", reinterpret_cast<const char*>(reply.data()));
        return ERR_BOX_ERROR;
      case CompressedReplyScanner::Verdict::Stop:
        return ERR_BOX_STOP;
      case CompressedReplyScanner::Verdict::Fault:
        return ERR_BOX_FAULT;
    }
    return 0;
  }
  void afterWrite(size_t sentBefore) override { progress.report(sentBefore, total); }

  CompressedReplyScanner scanner;
  size_t total;
  StreamProgress progress;
};

// Streams the `total` bytes of the packed buffer.
int sendPacked(SerialPort& port, size_t total, uint32_t timeoutMs, bool progress) {
  PackedRules rules(progress, total);
  StreamSender sender(
      port, {.limit = StreamLimit::FromFirstByteTaken, .limitMs = timeoutMs, .hangUpEndsAtOnce = true}, rules);
  if (const uint32_t code = sender.send({packedBuffer(), total})) {
    setLastError(code);
    return 0;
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
                                            kBzip2BlockSize100k, kBzip2Verbosity, kBzip2WorkFactor);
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
