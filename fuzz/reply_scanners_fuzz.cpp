// The scanners over the box's text during the block transfers and the watch
// over the 5.x box's final report.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "procedures/reply_scanner.h"
#include "procedures/xmodem_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  // The first byte cuts the rest into reads of that many bytes.
  if (size == 0) return 0;
  const size_t piece = data[0] + 1u;
  BlockReplyScanner block;
  CompressedReplyScanner compressed;
  BoxReportWatch watch;
  for (size_t at = 1; at < size; at += piece) {
    const std::span<const uint8_t> read(data + at, std::min(piece, size - at));
    block.scan(read);
    compressed.scan(read);
  }
  for (size_t i = 1; i < size; ++i) {
    const int text = watch.feed(data[i]);
    if (text >= BoxReportWatch::kTextCount) abort();
  }
  return 0;
}
