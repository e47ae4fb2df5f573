/*
 * Decides what a finished XMODEM receive means for the box: a complete transfer reports its
 * progress and returns nothing, so the caller goes on to check the image, while every other end
 * becomes a BoxOutcome, either directly through failure() or, for the ends where the box itself
 * gave up, through the caller's `gaveUp`.
 */
#include "xmodem_ending.h"

#include "connection.h"

namespace boxsim {

// Zero counts are left out, so a clean run reads just "17 blocks". The injected part follows the
// NAK part with no comma, which reads right because every injected NAK is also counted in `naks`.
std::string describeTransfer(const XmodemResult& r) {
  std::string text = std::to_string(r.blocks) + " blocks";
  if (r.naks > 0) text += ", " + std::to_string(r.naks) + " NAKs";
  if (r.injectedNaks > 0) text += " (" + std::to_string(r.injectedNaks) + " injected)";
  if (r.duplicates > 0) text += ", " + std::to_string(r.duplicates) + " repeated blocks";
  return text;
}

std::optional<BoxOutcome> endOfTransfer(Line& line, const BoxSetup& setup, const Reporter& report,
                                        const XmodemResult& transfer,
                                        const std::function<BoxOutcome(const std::string& verdict)>& gaveUp) {
  // Built once for the four gave-up cases below, so each verdict starts with the same count of
  // blocks and errors.
  const std::string cancelledAfter = "transfer cancelled after " + describeTransfer(transfer) + ": ";
  switch (transfer.end) {
    case XmodemEnd::Complete:
      break;
    case XmodemEnd::LineEvent:
      return failure("transfer broken off after " + describeTransfer(transfer) + ": " +
                     lineEventText(line, transfer.lineEvent));
    case XmodemEnd::TooManyErrors:
      return gaveUp(cancelledAfter + "too many errors in a row");
    case XmodemEnd::SequenceError:
      return gaveUp(cancelledAfter + "block out of sequence");
    case XmodemEnd::BlockBeforeNak:
      return gaveUp(cancelledAfter + "a block came before the box's first NAK");
    case XmodemEnd::CancelledOnPurpose:
      return gaveUp(cancelledAfter + "cancelled as asked");
    case XmodemEnd::WrongLineSetup:
      // When lineSetupFault finds nothing to say, value_or("") leaves the message ending at "at
      // the first block ".
      return failure(breakOff(line, "at the first block " +
                                        lineSetupFault(transfer.firstBlockSettings, setup.model.uart).value_or("")));
    case XmodemEnd::HungUpOnPurpose:
      return failure("hung up the line as asked after " + describeTransfer(transfer));
  }
  const std::string box = boxPrefix(setup.number);
  report.progress(box + "transfer complete, " + describeTransfer(transfer));
  // Cycles are recorded only from the second ACK on, so a transfer of a single block has none and
  // prints no timing line.
  if (line.paced() && !transfer.timing.cycles.empty())
    report.progress(box + "line timing: " + transfer.timing.summary());
  return std::nullopt;
}

}  // namespace boxsim
