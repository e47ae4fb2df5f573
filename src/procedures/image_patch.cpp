#include "procedures/image_patch.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "image/image_file.h"
#include "image/pad_format.h"
#include "platform/console.h"
#include "platform/last_error.h"
#include "serial/buffers.h"

namespace padload {

namespace {

constexpr size_t kHeaderIdOffset = 5;
constexpr size_t kHeaderIdEnd = kHeaderIdOffset + 4;
constexpr size_t kReadChunkSize = 64 * 1024;

void reportTooLarge(const std::string& path, unsigned long long fileSize) {
  consolePrintf(Stream::Err, "Cannot patch file %s: it has %llu bytes, more than the %zu bytes of the transfer buffer\n",
                path.c_str(), fileSize, kTransferBufferSize);
}

}  // namespace

int LoadAndPatchImage(const std::string& path, uint32_t id, uint32_t& length) {
  ImageFile file(path);
  if (!file.isOpen()) {
    consolePrintf(Stream::Err, "Cannot open file %s\n", path.c_str());
    return 1;
  }

  // A file that does not fit is refused before anything is read: a cut-off
  // copy would be sent as if it were the whole image.
  uint64_t fileSize = 0;
  if (file.size(fileSize) && fileSize > kTransferBufferSize) {
    reportTooLarge(path, fileSize);
    return 1;
  }

  // Read in large chunks until the file ends; one byte beyond a full buffer
  // means the file grew after its size was taken, or is a stream of unknown
  // size, and is too large all the same.
  uint8_t* buffer = transferBuffer();
  size_t n = 0;
  for (;;) {
    uint8_t probe;
    const bool full = n == kTransferBufferSize;
    const size_t wanted = full ? 1 : std::min(kReadChunkSize, kTransferBufferSize - n);
    const long long got = file.read(full ? &probe : buffer + n, wanted);
    if (got < 0) {
      consolePrintf(Stream::Err, "Cannot read file %s: %s\n", path.c_str(),
                    std::strerror(static_cast<int>(lastError())));
      return 1;
    }
    if (full && got > 0) {
      consolePrintf(Stream::Err, "Cannot patch file %s: it is larger than the %zu bytes of the transfer buffer\n",
                    path.c_str(), kTransferBufferSize);
      return 1;
    }
    n += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < wanted || full) break;
  }
  length = static_cast<uint32_t>(n);

  const std::span<uint8_t> image(buffer, n);
  // A file too short for the header's id field has no id to patch; the
  // section walk stays inside the file on its own.
  if (n >= kHeaderIdEnd) writeBigEndian32(image.data() + kHeaderIdOffset, id);
  forEachSection(image, [&](size_t section) { writeBigEndian32(image.data() + section + kSectionIdOffset, id); });
  return 0;
}

}  // namespace padload
