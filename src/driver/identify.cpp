#include "driver/identify.h"

#include "cli/messages.h"
#include "driver/connect.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "serial/open_port.h"
#include "serial/stop_box.h"
#include "serial/version_query.h"

namespace padload {

namespace {

// An image with this id is accepted by every box.
constexpr uint32_t kUniversalImageId = 0x60001;
constexpr uint32_t kEmptyBootloaderCode = 0xFFFFFFFF;

// After a lost line the port comes back at the rate of the image's family,
// and never with even parity.
Step reopenPort(RunState& run) {
  const RunSettings& s = run.settings;
  run.port.reset();
  const uint32_t baud = run.imageType <= 2 ? 38400 : 115200;
  run.port = OpenPort(s.portNumber, baud, s.syncExchange, s.hardwareHandshake, false);
  if (!run.port) {
    reportOpenFailure(s.portNumber, lastError());
    return Step::Failed;
  }
  return Step::Continue;
}

// A line that hung up (adapter unplugged, box side closed) is opened again
// while retries are left; the attempt then starts over with the keyword.
Step recoverLostLine(RunState& run) {
  if (run.retries == 0) {
    printMessage(Stream::Err, "%s\n", 26);
    run.port.reset();
    return Step::Failed;
  }
  if (reopenPort(run) == Step::Failed) return Step::Failed;
  --run.retries;
  return Step::Continue;
}

}  // namespace

Step reachBootloader(RunState& run) {
  for (;;) {
    if (sendKeyword(run) == Step::Failed) return Step::Failed;
    const SyncEnd sync = synchroniseWithBox(run);
    if (sync == SyncEnd::Failed) return Step::Failed;
    if (sync == SyncEnd::LineLost) {
      if (recoverLostLine(run) == Step::Failed) return Step::Failed;
      continue;
    }
    if (run.settings.packetLoader) return Step::Continue;
    if (QueryBootloaderVersion(*run.port, run.major, run.minor, kVersionQueryTimeoutMs) == 1)
      return Step::Continue;

    const uint32_t code = lastError();
    if (code == kErrorOperationAborted) {
      if (recoverLostLine(run) == Step::Failed) return Step::Failed;
    } else if (code == ERR_TIMEOUT) {
      if (run.retries == 0) {
        printMessage(Stream::Err, "%s\n", 25);
        printMessage(Stream::Err, "%s\n", 26);
        run.port.reset();
        return Step::Failed;
      }
      --run.retries;
    } else {
      printMessage(Stream::Err, "%s %i\n", 13, static_cast<int>(code));
      run.port.reset();
      return Step::Failed;
    }
  }
}

Step checkImageFitsBox(RunState& run) {
  RunSettings& s = run.settings;
  const uint32_t boxCode = run.boxCode();
  if (boxCode == run.imageId || run.imageId == kUniversalImageId) return Step::Continue;
  if (run.imageType <= 2) {
    // The first generations carry no id in their images: make it fit.
    s.patchFlag = true;
  } else if (s.packetLoader) {
    // The packet loader checks the image itself.
  } else if (boxCode == kEmptyBootloaderCode) {
    // An empty bootloader takes whatever it is given.
    s.patchFlag = true;
  } else if (s.patchFlag) {
    // The operator asked for the image to be patched to fit.
  } else {
    printMessage(Stream::Out, "%s (0x%8.8x != 0x%8.8x)\n", 32, run.imageId, boxCode);
    StopBox(*run.port, s.grantedMode);
    return Step::Failed;
  }
  return Step::Continue;
}

}  // namespace padload
