/*
 * Matches the box's replies byte by byte. TextMatch follows one fixed text, FaultSignals counts
 * single-character signals, and the two scanners feed every byte of a read to them in a fixed
 * order, returning at the first verdict. The matchers keep their positions between reads, so a
 * text split across two reads still completes.
 */
#include "procedures/reply_scanner.h"

#include "platform/error_codes.h"

namespace padload {

TextMatch::Step TextMatch::feed(uint8_t c) {
  if (c == static_cast<uint8_t>(text_[at_])) {
    ++at_;
    // Reaching the terminating NUL means the whole text matched; the position goes back to 0 so
    // the same matcher can find the next occurrence.
    if (text_[at_] != '\0') return Step::Advanced;
    at_ = 0;
    return Step::Completed;
  }
  at_ = 0;
  return Step::Missed;
}

bool FaultSignals::feed(uint8_t c) {
  switch (c) {
    case '.':
    case 'e':
    case 'p':
      colons_ = 0;
      return false;
    case ':':
    case ';':
      // Worked example: "::;:::" counts 1 to 6 and the sixth returns true. A '.', 'e' or 'p' in
      // between starts the count again, and any other character leaves it as it is.
      return ++colons_ >= 6;
    case '?':
    case 'F':
    case 'U':
      return true;
    default:
      return false;
  }
}

uint32_t BlockReplyScanner::scan(std::span<const uint8_t> text) {
  for (const uint8_t c : text) {
    if (c == 0) break;
    // Each byte goes first to "ERROR:", then to "STOP", then to the signals; when an earlier match
    // completes, the later matchers never see that byte.
    if (error_.feed(c) == TextMatch::Step::Completed) return ERR_BOX_ERROR;
    if (stop_.feed(c) == TextMatch::Step::Completed) return ERR_BOX_STOP;
    if (signals_.feed(c)) return ERR_BOX_FAULT;
  }
  return 0;
}

CompressedReplyScanner::Verdict CompressedReplyScanner::scan(std::span<const uint8_t> text) {
  for (const uint8_t c : text) {
    if (c == 0) break;
    switch (flashId_.feed(c)) {
      case TextMatch::Step::Completed:
        return Verdict::FlashId;
      case TextMatch::Step::Advanced:
        // A byte that advances the flash-id text is fed to none of the other matchers, so their
        // positions stay where they were.
        continue;
      case TextMatch::Step::Missed:
        break;
    }
    const TextMatch::Step error = error_.feed(c);
    if (error == TextMatch::Step::Completed) return Verdict::BoxError;
    // The box stops the stream as it does the block transfer's.
    if (stop_.feed(c) == TextMatch::Step::Completed) return Verdict::Stop;
    // A byte that advances "ERROR:" is still fed to "STOP"; only the fault signals skip it.
    if (error == TextMatch::Step::Advanced) continue;
    if (signals_.feed(c)) return Verdict::Fault;
  }
  return Verdict::GoOn;
}

}  // namespace padload
