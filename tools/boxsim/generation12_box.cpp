// The box of the bootloaders that take their image by XMODEM after the
// prompt "Now start download": keyword, "granted", echo synchronisation,
// version line, prompt, XMODEM, check, "finished!".

#include <cstdio>

#include "box.h"
#include "connection.h"
#include "image_check.h"
#include "keyword.h"
#include "xmodem_ending.h"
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
  if (auto ended = endOfTransfer(line, setup, report, transfer,
                                 [&line](const std::string& verdict) { return cancelled(line, verdict); }))
    return *ended;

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
