#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "line.h"

namespace boxsim {

// The texts that open a bootloader, sent without terminator: the access
// keywords of the normal and the quiet tool (eight characters each), and
// the word that wakes the packet loader (nine).
inline constexpr std::string_view kAccessKeywords[] = {" halvcom", "qhalvcom", " halvnew", "qhalvnew"};
inline constexpr std::string_view kLoaderKeywords[] = {"loadimage"};

// Finds any of a set of keywords in a byte stream, whatever comes before
// it. The keywords may differ in length.
class KeywordScanner {
public:
  explicit KeywordScanner(std::span<const std::string_view> keywords);
  // The keyword that the byte completes, if any.
  std::optional<std::string_view> feed(uint8_t byte);
  void reset() { window_.clear(); }

private:
  std::span<const std::string_view> keywords_;
  size_t longest_ = 0;
  std::string window_;
};

// Reads and drops bytes until one of `keywords` has arrived. On Data the
// keyword is in `keyword`, and line.settings() are those it came with; any
// other event ended the wait.
LineEvent waitForKeyword(Line& line, std::span<const std::string_view> keywords, std::string_view& keyword,
                         Micros deadline);

}  // namespace boxsim
