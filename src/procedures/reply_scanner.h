#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace padload {

// Matches a fixed text in the box's output across reads. A character that
// breaks off a match starts the match again without being compared with
// the text's first character (so "EERROR:" does not count as "ERROR:").
class TextMatch {
public:
  explicit TextMatch(const char* text) : text_(text) {}
  enum class Step { Advanced, Completed, Missed };
  Step feed(uint8_t c);

private:
  const char* text_;
  size_t at_ = 0;
};

// The box's single-character signals while it erases and programs: '?',
// 'F' and 'U' are faults; ':' and ';' count towards a fault at six in a
// row, and '.', 'e', 'p' reset the count.
class FaultSignals {
public:
  // True when the character is, or completes, a fault.
  bool feed(uint8_t c);

private:
  int colons_ = 0;
};

// Watches the box's text during a block transfer: "ERROR:", "STOP" and the
// fault signals. Returns 0 while the transfer may go on, otherwise the code
// that ends it (ERR_BOX_ERROR, ERR_BOX_STOP, ERR_BOX_FAULT). A NUL byte
// ends the scan of that read.
class BlockReplyScanner {
public:
  uint32_t scan(std::span<const uint8_t> text);

private:
  TextMatch error_{"ERROR:"};
  TextMatch stop_{"STOP"};
  FaultSignals signals_;
};

// Watches the box's text during a compressed transfer: the flash-id
// complaint, "ERROR:", "STOP" and the fault signals. A character that
// advances the flash-id text or "ERROR:" is not examined as a fault
// signal, so an 'F' that starts the flash-id text is no fault here.
class CompressedReplyScanner {
public:
  enum class Verdict { GoOn, FlashId, BoxError, Stop, Fault };
  Verdict scan(std::span<const uint8_t> text);

private:
  TextMatch flashId_{"Flash's manufacturer and/or device ids dont match!"};
  TextMatch error_{"ERROR:"};
  TextMatch stop_{"STOP"};
  FaultSignals signals_;
};

}  // namespace padload
