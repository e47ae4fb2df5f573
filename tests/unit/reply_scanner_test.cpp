/*
 * Feeds box replies to the two reply scanners, split across reads the way a serial port hands them
 * over, and checks what each scanner reports. Each scanner keeps its matching state from one scan
 * to the next, so a keyword split across reads is still found. Each helper returns at the first
 * read that yields a result. The block scanner answers with an error code, where 0 means nothing
 * was found; the compressed scanner answers with a verdict, where GoOn means keep reading.
 */
#include "procedures/reply_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error_codes.h"

namespace padload {
namespace {

using Reads = std::vector<std::string>;

uint32_t blockScan(const Reads& reads) {
  BlockReplyScanner scanner;
  for (const std::string& r : reads) {
    // The span covers r.size() bytes, so an embedded NUL still reaches the scanner.
    if (const uint32_t code = scanner.scan({reinterpret_cast<const uint8_t*>(r.data()), r.size()})) return code;
  }
  return 0;
}

CompressedReplyScanner::Verdict compressedScan(const Reads& reads) {
  CompressedReplyScanner scanner;
  for (const std::string& r : reads) {
    const auto v = scanner.scan({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
    if (v != CompressedReplyScanner::Verdict::GoOn) return v;
  }
  return CompressedReplyScanner::Verdict::GoOn;
}

TEST(BlockReplyScanner, BoxTextsAndSignals) {
  const struct {
    const char* name;
    Reads reads;
    uint32_t code;
  } cases[] = {
      {"quiet progress", {"erasing ...", "...done"}, 0},
      {"ERROR: split across reads", {"xxERR", "OR: bad"}, ERR_BOX_ERROR},
      {"EERROR: does not match", {"EERROR:"}, 0},
      {"STOP split", {"ST", "OP"}, ERR_BOX_STOP},
      {"five colons, a dot, five more", {":::::", ".", ":;:;:"}, 0},
      {"six in a row across reads", {":::", ";;;"}, ERR_BOX_FAULT},
      {"a fault letter", {"ok U"}, ERR_BOX_FAULT},
      {"flash id text ends at its F", {"Flash's manufacturer"}, ERR_BOX_FAULT},
      {"a NUL ends the read's scan", {std::string("ok\0U", 4)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(blockScan(c.reads), c.code) << c.name;
}

// Unlike the block scanner, this one treats the flash-id text as FlashId rather than a fault, and
// a lone F starts no fault.
TEST(CompressedReplyScanner, FlashIdTextIsItsOwnFailureAndStopEndsTheStream) {
  using V = CompressedReplyScanner::Verdict;
  const struct {
    const char* name;
    Reads reads;
    V verdict;
  } cases[] = {
      {"flash id text", {"Flash's manufacturer and/", "or device ids dont match!"}, V::FlashId},
      {"an F starting the text is no fault", {"F"}, V::GoOn},
      {"an F breaking off a match is one", {"FlF"}, V::Fault},
      {"STOP split", {"ST", "OP"}, V::Stop},
      {"STOP after a broken-off ERROR:", {"ERRSTOP"}, V::Stop},
      {"SSTOP does not match, as EERROR: does not", {"SSTOP"}, V::GoOn},
      {"ERROR:", {"ERR", "OR:"}, V::BoxError},
      {"six colons", {"::::::"}, V::Fault},
  };
  for (const auto& c : cases) EXPECT_EQ(compressedScan(c.reads), c.verdict) << c.name;
}

}  // namespace
}  // namespace padload
