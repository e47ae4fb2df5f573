/*
 * Checks and unpacks the compressed PAD frame. compressedFrameSize reads the stream length from
 * the first four bytes so a reader knows how many bytes to collect. unpackCompressedFrame then
 * checks the frame's size, its type byte, the stream's byte sum and the BZh1 signature, in that
 * order, and only then hands the stream to bzip2. The first failed check leaves ok false with its
 * reason. streamStartFillsWindow runs its own bzip2 decompressor over the stream's start alone and
 * keeps nothing it unpacks.
 */
#include "compressed_image.h"

#include <bzlib.h>

#include <algorithm>

#include <cstdio>

#include "image/pad_format.h"

namespace boxsim {

namespace {

// Sizes of the big-endian length field in front of the stream and of the byte sum behind it.
constexpr size_t kLengthSize = 4;
constexpr size_t kSumSize = 4;
// "BZh1": a bzip2 stream compressed in blocks of 100,000 bytes.
constexpr uint8_t kStreamSignature[4] = {'B', 'Z', 'h', '1'};

// Only type 2 goes without the four id bytes after the type byte; every other type value has them.
bool carriesId(uint8_t compressedType) { return compressedType != 2; }

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Unpacks the whole stream; false with the reason when it is not one
// complete stream of exactly these bytes.
bool unpack(std::span<const uint8_t> stream, size_t limit, std::vector<uint8_t>& out, std::string& problem) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
    problem = "cannot start unpacking";
    return false;
  }
  bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  bz.avail_in = unsigned(stream.size());
  char chunk[65536];
  int rc = BZ_OK;
  // Each pass unpacks into the 64 KiB chunk and appends what came out. The limit is checked after
  // each append, so at most one chunk beyond the limit is ever held.
  while (rc == BZ_OK) {
    bz.next_out = chunk;
    bz.avail_out = sizeof chunk;
    rc = BZ2_bzDecompress(&bz);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - bz.avail_out));
    if (out.size() > limit) {
      problem = "unpacked image larger than " + std::to_string(limit) + " bytes";
      BZ2_bzDecompressEnd(&bz);
      return false;
    }
    // BZ_OK with all input taken and room still left means bzip2 wants more input than the frame
    // holds. Leaving here stops an endless loop and reports the stream as cut short.
    if (rc == BZ_OK && bz.avail_in == 0 && bz.avail_out != 0) break;
  }
  // Input left unread after the stream's end makes the frame fail. For example, bzip2 data ending
  // at byte 96 of a 100-byte stream leaves 4.
  const unsigned left = bz.avail_in;
  BZ2_bzDecompressEnd(&bz);
  if (rc == BZ_STREAM_END && left == 0) return true;
  if (rc == BZ_STREAM_END)
    problem = "the compressed stream ends " + std::to_string(left) + " bytes before its announced length";
  else if (rc == BZ_OK)
    problem = "the compressed stream is cut short";
  else
    problem = "the compressed stream is damaged (bzip2 code " + std::to_string(rc) + ")";
  return false;
}

}  // namespace

// Length field plus type byte, plus four id bytes when the type carries them: 4 + 5 = 9 for type
// 4, and 4 + 1 = 5 for type 2.
size_t compressedFrameLead(uint8_t compressedType) { return kLengthSize + (carriesId(compressedType) ? 5 : 1); }

size_t compressedFrameSize(std::span<const uint8_t> lead, uint8_t compressedType) {
  // `lead` must hold at least the four length bytes. For example, C = 1000 with type 4 gives 9 +
  // 1000 + 4 = 1013.
  return compressedFrameLead(compressedType) + padload::readBigEndian32(lead.data()) + kSumSize;
}

UnpackedImage unpackCompressedFrame(std::span<const uint8_t> frame, uint8_t compressedType, size_t imageLimit) {
  UnpackedImage result;
  const size_t lead = compressedFrameLead(compressedType);
  // The size test comes first, so the length and sum fields are never read past a short frame. The
  // frame must be exactly as long as its length field says.
  if (frame.size() < lead + kSumSize || frame.size() != compressedFrameSize(frame, compressedType)) {
    result.problem = "compressed image of " + std::to_string(frame.size()) + " bytes does not fit its length field";
    return result;
  }
  if (frame[4] != compressedType) {
    char text[96];
    std::snprintf(text, sizeof text, "compressed image of type 0x%02x, this box takes type 0x%02x", frame[4],
                  compressedType);
    result.problem = text;
    return result;
  }
  if (carriesId(compressedType)) result.frameId = padload::readBigEndian32(&frame[5]);
  // The stream is what lies between the lead and the trailing four-byte sum.
  const std::span<const uint8_t> stream = frame.subspan(lead, frame.size() - lead - kSumSize);
  const uint32_t stored = padload::readBigEndian32(&frame[frame.size() - kSumSize]);
  const uint32_t computed = padload::byteSum(stream);
  if (stored != computed) {
    result.problem = "compressed stream sum " + hex32(stored) + " differs from " + hex32(computed);
    return result;
  }
  // The signature's fourth byte pins the block size to 1, and it is checked before any unpacking.
  if (stream.size() < sizeof kStreamSignature ||
      !std::equal(std::begin(kStreamSignature), std::end(kStreamSignature), stream.begin())) {
    result.problem = "the compressed stream is not bzip2 with 100k blocks (BZh1)";
    return result;
  }
  result.ok = unpack(stream, imageLimit, result.image, result.problem);
  return result;
}

bool streamStartFillsWindow(std::span<const uint8_t> stream, size_t window) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return false;
  // At most `window` input bytes are fed into exactly `window` bytes of output room, so the loop
  // stops once either runs out or an error comes.
  const size_t in = std::min(stream.size(), window);
  bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  bz.avail_in = unsigned(in);
  std::vector<char> out(window);
  bz.next_out = out.data();
  bz.avail_out = unsigned(window);
  int rc = BZ_OK;
  while (rc == BZ_OK && bz.avail_out > 0 && bz.avail_in > 0) rc = BZ2_bzDecompress(&bz);
  // One more call flushes what the last input still holds.
  if (rc == BZ_OK && bz.avail_out > 0) rc = BZ2_bzDecompress(&bz);
  // A stream that ends inside the window also counts as filling it.
  const bool filled = bz.avail_out == 0 || rc == BZ_STREAM_END;
  BZ2_bzDecompressEnd(&bz);
  return filled;
}

}  // namespace boxsim
