#pragma once
#include <cstdint>

#include "procedures/procedure.h"

namespace padload {

// Bootloaders 5.1 and 5.3: the image by XMODEM after "Please start
// transfer with X modem protocol.", then the box's report, echoed, until
// one of its final texts.
int XmodemDownload(const ProcedureArgs& args);

// Recognises the box's final texts in its report, byte by byte. Each text
// has its own match position; a byte that breaks off a match restarts it
// without being compared with the text's first character again.
class BoxReportWatch {
public:
  // The number of the text this byte completes, or -1.
  int feed(uint8_t byte);
  // Whether a recognised text means the box took the image.
  static bool accepted(int text);
  static const char* text(int number);
  static constexpr int kTextCount = 10;

private:
  size_t at_[kTextCount] = {};
};

}  // namespace padload
