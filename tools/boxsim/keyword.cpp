/*
 * Finds keywords in a byte stream by keeping a window of the last bytes, no longer than the
 * longest keyword, and testing whether it ends with each one. waitForKeyword reads the line in
 * chunks and feeds them byte by byte.
 */
#include "keyword.h"

#include <algorithm>

namespace boxsim {

KeywordScanner::KeywordScanner(std::span<const std::string_view> keywords) : keywords_(keywords) {
  for (std::string_view k : keywords_) longest_ = std::max(longest_, k.size());
}

std::optional<std::string_view> KeywordScanner::feed(uint8_t byte) {
  window_.push_back(char(byte));
  // With keywords of eight and nine bytes the window holds at most nine, enough for the longest.
  if (window_.size() > longest_) window_.erase(0, 1);
  for (std::string_view keyword : keywords_)
    if (std::string_view(window_).ends_with(keyword)) {
      // Cleared so the bytes of a found keyword cannot also count toward the next one.
      window_.clear();
      return keyword;
    }
  return std::nullopt;
}

LineEvent waitForKeyword(Line& line, std::span<const std::string_view> keywords, std::string_view& keyword,
                         Micros deadline) {
  KeywordScanner scanner(keywords);
  uint8_t buffer[256];
  for (;;) {
    size_t got = 0;
    LineEvent event = line.read(buffer, sizeof buffer, got, deadline);
    if (event != LineEvent::Data) return event;
    // Whatever follows the keyword in the same read is dropped: the tool
    // sends nothing more until the box has answered.
    for (size_t i = 0; i < got; ++i)
      if (auto found = scanner.feed(buffer[i])) {
        keyword = *found;
        return LineEvent::Data;
      }
  }
}

}  // namespace boxsim
