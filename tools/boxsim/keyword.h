#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "line.h"

namespace boxsim {

// The texts that open the bootloader: the normal and the quiet tool each
// send one of two, eight characters, no terminator.
inline constexpr std::string_view kAccessKeywords[] = {" halvcom", "qhalvcom", " halvnew", "qhalvnew"};

// Finds an access keyword in a byte stream, whatever comes before it.
class KeywordScanner {
public:
  // The keyword that the byte completes, if any.
  std::optional<std::string_view> feed(uint8_t byte);
  void reset() { window_.clear(); }

private:
  std::string window_;
};

// Reads and drops bytes until an access keyword has arrived. On Data the
// keyword is in `keyword`; any other event ended the wait.
LineEvent waitForKeyword(Line& line, std::string_view& keyword, Micros deadline);

}  // namespace boxsim
