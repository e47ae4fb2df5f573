#include "loader/image_compression.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/bzip2_settings.h"
#include "platform/console/console.h"

namespace padload {

namespace {

// The box's decompressor never takes a stream above 1 MiB.
constexpr uint32_t kMaxStreamBytes = 0x100000;
static_assert(kCompressOutputFull == BZ_OUTBUFF_FULL);

}  // namespace

int compressImageTail(std::vector<uint8_t>& payload, uint32_t lead, int* libraryCode) {
  if (payload.size() < lead || payload.size() > UINT32_MAX) return 1;
  const auto rest = static_cast<uint32_t>(payload.size() - lead);
  std::vector<uint8_t> stream;
  try {
    // One byte at least, so the library gets a real output pointer even for
    // an empty rest (and then reports that the stream does not fit).
    stream.resize(std::max<uint32_t>(rest, 1));
  } catch (const std::bad_alloc&) {
    consoleWrite(Stream::Out, "memory Error...\n");
    return 1;
  }
  unsigned int streamLength = std::min(rest, kMaxStreamBytes);
  const int code = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &streamLength,
                                            reinterpret_cast<char*>(payload.data() + lead), rest,
                                            kBzip2BlockSize100k, kBzip2Verbosity, kBzip2WorkFactor);
  if (libraryCode) *libraryCode = code;
  if (code != BZ_OK) {
    consolePrintf(Stream::Out, "error compressing file %d\n", code);
    return 1;
  }
  if (streamLength == 0) {
    consoleWrite(Stream::Out, "bzip image is zero -> error\n");
    return 1;
  }
  std::memcpy(payload.data() + lead, stream.data(), streamLength);
  payload.resize(lead + streamLength);
  return 0;
}

}  // namespace padload
