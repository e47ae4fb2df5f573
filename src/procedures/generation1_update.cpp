#include "procedures/generation1_update.h"

#include "image/hyper_pad.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "procedures/block_transfer.h"
#include "procedures/hyper_bootloader.h"
#include "procedures/menu_dialogue.h"
#include "serial/open_port.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

enum class BeforeAnswer { Nothing, Pause, ErasingMessage };

// When the box erases its flash. 1.4 asks "now?" before it erases and asks
// for the file only once the flash is erased, so the tool reports the erase
// as a step of its own ("Erasing flash memory" ... "Done!"). The later
// members ask for the file at once.
enum class Erase { WithUpload, AfterConfirmation };

// Where the first-generation bootloaders differ.
struct Member {
  uint8_t imageType;            // of hyper.pad, and the type byte sent to the hyper bootloader
  bool reportsMissingFile;      // message 24 when hyper.pad cannot be written
  bool switchesSpeed;           // to 115200 after "choice!:" (1.4 uploads at the opening speed)
  BeforeAnswer beforeAnswer;
  char menuAnswer;
  Erase erase;
  bool packsHyperPad;           // hyper.pad packed with the byte code
};

constexpr Member k14{0, false, false, BeforeAnswer::ErasingMessage, '2', Erase::AfterConfirmation, false};
constexpr Member k15{0, true, true, BeforeAnswer::Pause, '2', Erase::WithUpload, false};
constexpr Member k16{0, true, true, BeforeAnswer::Nothing, '3', Erase::WithUpload, true};
constexpr Member k17{1, true, true, BeforeAnswer::Nothing, '3', Erase::WithUpload, true};
constexpr Member k18{0, true, true, BeforeAnswer::Nothing, '3', Erase::WithUpload, true};

constexpr uint32_t kBeforeAnswerPauseMs = 100;

// The image goes out unchanged whatever its header. Where the header
// differs from the one of the box's own hyper.pad, the operator hears so
// before the update, and again if the box then falls silent.
std::string noteHeaderDifference(const ProcedureArgs& args, const Member& m) {
  const PadHeaderShape image = imageHeader(args.image, args.imageSize);
  const PadHeaderShape own = hyperPadHeader(m.imageType);
  if (image == own) return "";
  noteFirstGenerationHeader(args.imagePath, image, own);
  return headerShapeCause(image, own);
}

// Without the hyper bootloader there is nothing to update with: once its
// menu is there, the box is told to start its application, once, at the
// speed the member listens at (1.4 hangs up at a byte sent at another), and
// the run has failed.
int startApplication(SerialPort& port, const Member& m) {
  if (!awaitBoxText(port, "choice!:")) return 1;
  if (m.switchesSpeed && !switchToMenuSpeed(port)) return 1;
  WriteTimed(port, "1", 1, kMenuWriteTimeoutMs);
  // Closing gives the port its old settings back: the box needs a quiet
  // moment to take the answer before the line changes under it.
  sleepMs(kOpenSettleMs);
  port.close();
  return 1;
}

int updateThroughHyperBootloader(const ProcedureArgs& args, const Member& m) {
  SerialPort& port = args.port;
  // A box the run does not update (no hyper bootloader, an image it does
  // not take) is given no hyper bootloader.
  if (args.hyperImage.empty()) return startApplication(port, m);
  const std::string headerDifference = noteHeaderDifference(args, m);
  HyperPad pad;
  if (WriteHyperPad(args.hyperImage, m.imageType, pad) != 1) {
    const uint32_t code = lastError();
    if (m.reportsMissingFile) printLine(Stream::Err, Msg::CannotCreateHyperFile);
    explainFileError(kHyperPadName, code);
    return startApplication(port, m);
  }

  if (!awaitBoxText(port, "choice!:")) return 1;
  if (m.switchesSpeed && !switchToMenuSpeed(port)) return 1;

  switch (m.beforeAnswer) {
    case BeforeAnswer::Nothing:
      break;
    case BeforeAnswer::Pause:
      sleepMs(kBeforeAnswerPauseMs);
      break;
    case BeforeAnswer::ErasingMessage:
      printLine(Stream::Out, Msg::ErasingFlash);
      break;
  }
  if (!sendMenuAnswer(port, m.menuAnswer)) return 1;
  if (m.erase == Erase::AfterConfirmation) {
    if (!awaitBoxText(port, "now?")) return 1;
    if (!sendMenuAnswer(port, 'y')) return 1;
  }
  if (!awaitBoxText(port, "file:")) return 1;

  if (m.erase == Erase::AfterConfirmation) printLine(Stream::Out, Msg::Done);
  printLine(Stream::Out, Msg::DownloadHyperBootloader);
  if (SendFileInBlocks(port, pad.bytes, {.showProgress = true, .packBytes = m.packsHyperPad}) != 1) {
    reportFailedTransfer(port, lastError());
    return 1;
  }
  printLine(Stream::Out, Msg::Done);
  if (!awaitAfterStream(port, "finished!")) return 1;
  pad.file->remove();
  pad.file.reset();
  return SendViaHyperBootloader(port, args.image, m.imageType, headerDifference);
}

}  // namespace

int UpdateBootloader14(const ProcedureArgs& args) { return updateThroughHyperBootloader(args, k14); }
int UpdateBootloader15(const ProcedureArgs& args) { return updateThroughHyperBootloader(args, k15); }
int UpdateBootloader16(const ProcedureArgs& args) { return updateThroughHyperBootloader(args, k16); }
int UpdateBootloader17(const ProcedureArgs& args) { return updateThroughHyperBootloader(args, k17); }
int UpdateBootloader18(const ProcedureArgs& args) { return updateThroughHyperBootloader(args, k18); }

}  // namespace padload
