/*
 * Runs a menu update for bootloaders 4.2 to 4.67 and 20.5 to 21.2. The steps are the menu, its
 * speed, the size limit, the answer "7" and "file:". The image then goes out either compressed
 * here with the given variant or in blocks as it is, followed by the wait for the flash. The two
 * entry points differ only in the variant they pass down.
 */
#include "procedures/menu_download.h"

#include "messages/messages.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "procedures/block_transfer.h"
#include "procedures/compressed_transfer.h"
#include "procedures/menu_dialogue.h"

namespace padload {

namespace {

int menuDownload(const ProcedureArgs& args, int variant) {
  SerialPort& port = args.port;
  if (!awaitBoxText(port, "choice!:")) return 1;
  if (!switchToMenuSpeed(port)) return 1;
  if (refuseOversizedImage(port, args.imageSize, kMenuDownloadLimit, "4.x")) return 1;

  // Only an image that is already compressed (-2 without -c) goes out as
  // it is; every other one is compressed here.
  const bool compressHere = args.compressHere || !args.compressedFlag;
  sleepMs(kMenuPauseMs);
  if (!sendMenuAnswer(port, kMenuCompressedImage)) return 1;
  if (!awaitBoxText(port, "file:")) return 1;
  announceDownload();

  const int sent = compressHere ? SendCompressedImage(port, args.image,
                                                      {.variant = variant,
                                                       .imageId = args.imageId,
                                                       .patchHeader = args.patchFlag,
                                                       .showProgress = true})
                                : SendFileInBlocks(port, args.image, {.showProgress = true});
  if (sent != 1) {
    reportFailedTransfer(port, lastError());
    return 1;
  }
  return awaitFlashProgrammed(port) ? 0 : 1;
}

}  // namespace

int MenuDownloadType4(const ProcedureArgs& args) { return menuDownload(args, kCompressedType4); }
int MenuDownloadType5(const ProcedureArgs& args) { return menuDownload(args, kCompressedType5); }

}  // namespace padload
