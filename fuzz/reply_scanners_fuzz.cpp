// The scanners over the box's text during the block transfers and the watch
// over the 5.x box's final report. The box's text comes in reads of any
// size: a scan must find the same thing, at the same byte, however the
// same bytes were cut into reads.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "procedures/reply_scanner.h"
#include "procedures/xmodem_download.h"

namespace {

using padload::BlockReplyScanner;
using padload::CompressedReplyScanner;

// The first verdict of a scanner over `text` cut into reads of `piece`
// bytes, and the read it came in (SIZE_MAX: none).
template <typename Scanner>
std::pair<int, size_t> firstVerdict(std::span<const uint8_t> text, size_t piece) {
  Scanner scanner;
  for (size_t at = 0; at < text.size(); at += piece) {
    const int verdict = static_cast<int>(scanner.scan(text.subspan(at, std::min(piece, text.size() - at))));
    if (verdict != 0) return {verdict, at / piece};
  }
  return {0, SIZE_MAX};
}

// A scan cut into reads of `piece` bytes ends in the read that holds the
// byte where a byte-by-byte scan ends, with the same verdict; one read of
// everything gives that verdict too.
template <typename Scanner>
void compareCuts(std::span<const uint8_t> text, size_t piece) {
  const auto [byteVerdict, byteAt] = firstVerdict<Scanner>(text, 1);
  const auto [pieceVerdict, pieceAt] = firstVerdict<Scanner>(text, piece);
  const auto [wholeVerdict, wholeAt] = firstVerdict<Scanner>(text, text.size());
  if (pieceVerdict != byteVerdict || wholeVerdict != byteVerdict) abort();
  if (byteVerdict != 0 && (pieceAt != byteAt / piece || wholeAt != 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace padload;
  // The first byte cuts the rest into reads of that many bytes.
  if (size < 2) return 0;
  const size_t piece = data[0] + 1u;
  // A NUL ends the scan of its read (the rest of that read is never seen),
  // so only text without NUL scans the same whatever the cut.
  std::vector<uint8_t> text(data + 1, data + size);
  for (uint8_t& c : text)
    if (c == 0) c = '.';
  compareCuts<BlockReplyScanner>(text, piece);
  compareCuts<CompressedReplyScanner>(text, piece);

  // The report watch recognises only its own texts, each at its last byte.
  // The first text it recognises ends the watch: the texts it did not
  // examine for that byte are not carried on.
  BoxReportWatch watch;
  for (size_t i = 0; i < text.size(); ++i) {
    const int recognised = watch.feed(text[i]);
    if (recognised >= BoxReportWatch::kTextCount) abort();
    if (recognised >= 0) {
      const std::string_view said = BoxReportWatch::text(recognised);
      if (said.size() > i + 1) abort();
      const std::string_view seen(reinterpret_cast<const char*>(&text[i + 1 - said.size()]), said.size());
      if (seen != said) abort();
      break;
    }
  }
  return 0;
}
