// The box of the bootloaders that take their image by XMODEM after the
// prompt "Now start download": keyword, "granted", echo synchronisation,
// version line, prompt, XMODEM, check, "finished!".

#include <cstdio>

#include "box.h"
#include "connection.h"
#include "image_check.h"
#include "keyword.h"
#include "xmodem_receiver.h"

namespace boxsim {

namespace {

constexpr std::string_view kDownloadPrompt = "Now start download\r\n";
constexpr std::string_view kFinished = "\r\nfinished!\r\n";
// Flash programming time after the transfer; a tenth of it when unpaced, so
// tests stay quick while the tool still has to wait for the result.
constexpr Micros kProgrammingTime = millis(200);
constexpr Micros kUnpacedProgrammingTime = millis(20);

// How long a box that also has a menu waits after "granted" for the
// synchronisation before it shows the menu instead. The synchronising tool
// starts within half a second.
constexpr Micros kMenuAfterQuiet = millis(1000);


std::string describeTransfer(const XmodemResult& r) {
  std::string text = std::to_string(r.blocks) + " blocks";
  if (r.naks > 0) text += ", " + std::to_string(r.naks) + " NAKs";
  if (r.injectedNaks > 0) text += " (" + std::to_string(r.injectedNaks) + " injected)";
  if (r.duplicates > 0) text += ", " + std::to_string(r.duplicates) + " repeated blocks";
  return text;
}

// After its CAN bytes the box says why and goes on listening: a real box
// does not hang up, so a tool that does not hear the cancel shows as one
// that never ends.
BoxOutcome cancelled(Line& line, const std::string& verdict) {
  line.write(kTransferCancelledLine);
  line.flush(nowMicros() + millis(1000));
  return failure(verdict + "; said \"ERROR: download cancelled\"");
}

}  // namespace

BoxOutcome playXmodemPromptBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  const std::string box = boxPrefix(setup.number);
  const Faults& faults = setup.faults;
  line.setBoxSpeed(setup.model.uart.bps);
  line.armPortWatch(false);

  if (StepFailure failed = awaitKeyword(line, setup, report, kAccessKeywords)) return failure(*failed);
  if (setup.model.menu.kind != MenuKind::None) {
    // This bootloader also shows its menu, to a tool that does not start
    // the echo synchronisation after "granted".
    if (StepFailure failed = answerGranted(line, setup, random)) return failure(*failed);
    bool toolStayedQuiet = false;
    if (StepFailure failed = synchronise(line, setup, report, nowMicros() + kMenuAfterQuiet, &toolStayedQuiet))
      return failure(*failed);
    if (toolStayedQuiet) return continueWithMenu(line, setup, report, random);
  } else if (StepFailure failed = grantAndSynchronise(line, setup, report, random)) {
    return failure(*failed);
  }
  if (StepFailure failed = announceVersion(line, setup, report, random)) return failure(*failed);

  if (StepFailure failed = askForImage(line, setup, random, kDownloadPrompt, "\"Now start download\""))
    return failure(*failed);

  XmodemResult transfer = receiveXmodem(line, xmodemOptions(setup));
  switch (transfer.end) {
    case XmodemEnd::Complete:
      break;
    case XmodemEnd::LineEvent:
      return failure("transfer broken off after " + describeTransfer(transfer) + ": " +
                     lineEventText(line, transfer.lineEvent));
    case XmodemEnd::TooManyErrors:
      return cancelled(line, "transfer cancelled after " + describeTransfer(transfer) + ": too many errors in a row");
    case XmodemEnd::SequenceError:
      return cancelled(line, "transfer cancelled after " + describeTransfer(transfer) + ": block out of sequence");
    case XmodemEnd::BlockBeforeNak:
      return cancelled(line, "transfer cancelled: a block came before the box's first NAK");
    case XmodemEnd::CancelledOnPurpose:
      return cancelled(line, "cancelled the transfer as asked after " + describeTransfer(transfer));
    case XmodemEnd::WrongLineSetup:
      return failure(breakOff(line, "at the first block " +
                                        lineSetupFault(transfer.firstBlockSettings, setup.model.uart).value_or("")));
    case XmodemEnd::HungUpOnPurpose:
      return failure("hung up the line as asked after " + describeTransfer(transfer));
  }
  report.progress(box + "transfer complete, " + describeTransfer(transfer));
  if (line.paced() && !transfer.timing.cycles.empty())
    report.progress(box + "line timing: " + transfer.timing.summary());

  if (isStopTransfer(transfer.data)) return failure("box sent away (stop transfer received)");

  ImageVerdict check = checkReceivedImage(transfer.data, setup.model, setup.patchedFrom);
  if (!check.accepted) {
    line.write("ERROR: " + check.reason + "\r\n");
    return failure("image rejected: " + check.reason);
  }
  if (check.idsPatched) report.progress(box + "ids rewritten by the tool as asked, byte sum as made for the old ids");
  std::string fileError;
  if (!writeImageFile(setup.outPath, check.image, fileError)) {
    line.write(kProgrammingFailedLine);
    return failure("cannot write the image: " + fileError);
  }

  line.pause(nowMicros() + (line.paced() ? kProgrammingTime : kUnpacedProgrammingTime));
  if (faults.errorInsteadOfFinished) {
    line.write(kProgrammingFailedLine);
    return failure("reported a programming failure as asked (image written to " + setup.outPath + ")");
  }
  if (!sendPrompt(line, faults, random, kFinished))
    return failure("cannot send \"finished!\": " + lineEventText(line, line.writeFailure()));

  char summary[160];
  std::snprintf(summary, sizeof summary, "image received intact, %zu bytes, type 0x%02x, id 0x%08x -> ",
                check.image.size(), check.layout.type, check.layout.id);
  return BoxOutcome{true, summary + setup.outPath};
}

}  // namespace boxsim
