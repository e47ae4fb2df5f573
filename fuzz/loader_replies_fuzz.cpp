// The packet loader's conversation: whatever the box answers to the
// keyword, the version request, the transfer command, the packets and the
// flash status.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "loader/loader_connect.h"
#include "loader/packet_framing.h"
#include "fuzz_support.h"

namespace {

// Whether the line at `at` holds a whole packet with the image's bytes
// from `start`.
bool carries(std::span<const uint8_t> line, size_t at, const uint8_t* image, uint32_t length, uint32_t start) {
  const uint32_t payload = std::min<uint32_t>(253, length - start);
  if (line.size() - at < payload + 4) return false;
  if (line[at] != 0x55 || line[at + 1] != 0x55 || line[at + 2] != payload + 2) return false;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < payload; ++i) {
    if (line[at + 3 + i] != image[start + i]) return false;
    sum = static_cast<uint8_t>(sum + image[start + i]);
  }
  return line[at + 3 + payload] == sum;
}

// The packets on the line, read with the framing written out here: 0x55
// 0x55, the payload length plus two, the payload, its 8-bit sum. Each
// packet carries the image's next 253 bytes (fewer at the end; an empty
// image is one empty packet) or, when the box did not take it, the same
// bytes again. `complete`: every packet was taken, so the last one ends
// the image; otherwise the line may end inside a packet.
void checkPackets(std::span<const uint8_t> line, const uint8_t* image, uint32_t length, bool complete) {
  size_t at = 0;
  uint32_t next = 0;       // where the slice after the last packet's starts
  uint32_t last = 0;       // where the last packet's slice started
  bool any = false;
  while (at < line.size()) {
    // The next slice, or the last one again when the box did not take it.
    const bool repeat = any && (next == length || !carries(line, at, image, length, next));
    const uint32_t start = repeat ? last : next;
    const uint32_t payload = std::min<uint32_t>(253, length - start);
    if (!carries(line, at, image, length, start)) {
      // Only a transfer that failed may leave a packet cut short.
      if (complete || line.size() - at >= payload + 4) abort();
      return;
    }
    at += payload + 4;
    any = true;
    last = start;
    next = start + payload;
  }
  if (complete && (!any || next != length)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  fuzz::NullConsole console;
  {
    fuzz::ScriptedLine box({data, size});
    uint32_t version = 0;
    if (sendLoaderKeyword(box.port, ImageKind::A)) queryLoaderVersion(box.port, version);
  }
  {
    fuzz::ScriptedLine box({data, size});
    std::vector<uint8_t> image(size % 3000 + 20000, 0x5A);
    for (size_t i = 0; i < image.size(); i += 7) image[i] = static_cast<uint8_t>(i);
    if (startHandshake(box.port, ImageKind::A, image,
                       {.compression = size % 2 == 0 ? TailCompression::Off : TailCompression::AfterLead,
                        .lead = 0x4000,
                        .maxWireBytes = 344060}) != 0) return 0;
    const uint32_t length = static_cast<uint32_t>(image.size());
    const size_t before = box.line->written.size();
    const int sent = sendPackets(box.port, image.data(), length);
    checkPackets({box.line->written.data() + before, box.line->written.size() - before}, image.data(), length,
                 sent == 0);
    if (sent == 0 && awaitFlashStatus(box.port, ImageKind::A) == 0) {
      // A box that never said "written" cannot have been taken for one.
      if (std::find(box.delivered.begin(), box.delivered.end(), kStatusWritten) == box.delivered.end()) abort();
    }
  }
  return 0;
}
