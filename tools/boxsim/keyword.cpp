#include "keyword.h"

namespace boxsim {

std::optional<std::string_view> KeywordScanner::feed(uint8_t byte) {
  window_.push_back(char(byte));
  if (window_.size() > kAccessKeywords[0].size()) window_.erase(0, 1);
  for (std::string_view keyword : kAccessKeywords)
    if (window_ == keyword) {
      window_.clear();
      return keyword;
    }
  return std::nullopt;
}

LineEvent waitForKeyword(Line& line, std::string_view& keyword, Micros deadline) {
  KeywordScanner scanner;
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
