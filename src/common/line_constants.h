#pragma once
#include <cstdint>

namespace padload {

// The serial ports the tool can be asked for: COM1 to COM4.
inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 4;

// The line speeds the boxes talk at: the first-generation bootloaders at
// 38400 baud, all others at 115200; some boxes take their keyword at 9600.
inline constexpr uint32_t kFirstGenerationBaud = 38400;
inline constexpr uint32_t kBoxBaud = 115200;
inline constexpr uint32_t kSlowKeywordBaud = 9600;

}  // namespace padload
