#include "common/line_constants.h"
#include "driver/identify.h"

#include "messages/messages.h"
#include "messages/notes.h"
#include "driver/connect.h"
#include "driver/version_table.h"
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
// and never with even parity. Only the device the run began with is taken:
// the name may lead to another one by now (a pseudo-terminal number given
// out again, another adapter as ttyUSB0), and that one is not written to.
Step reopenPort(BoxRun& run) {
  const RunSettings& s = run.settings;
  run.port.reset();
  const uint32_t baud = run.imageType <= 2 ? kFirstGenerationBaud : kBoxBaud;
  SameDevice sameDevice{run.lineIdentity, {}};
  run.port = OpenPort(s.portNumber,
                      {.baudRate = baud, .unlimitedWrites = s.syncExchange, .hardwareHandshake = s.hardwareHandshake},
                      &sameDevice);
  if (!run.port) {
    const uint32_t code = lastError();
    reportOpenFailure(s.portNumber, code);
    if (code == ERR_OTHER_DEVICE)
      explainOtherDevice(portDevicePath(s.portNumber), sameDevice.wanted.description, sameDevice.found.description);
    // The device's complaint is the second half of the story: the line went
    // first, while the tool was reaching the box.
    explainReopenAfterHangUp(portDevicePath(s.portNumber), s.satelliteMode);
    return Step::Failed;
  }
  return Step::Continue;
}

// A line that hung up (adapter unplugged, box side closed) is opened again
// while retries are left; the attempt then starts over with the keyword.
Step recoverLostLine(BoxRun& run) {
  if (run.retries == 0) {
    printLine(Stream::Err, Msg::AccessFailed);
    explainWaitFailure(run.port->path(), kErrorOperationAborted);
    run.port.reset();
    return Step::Failed;
  }
  if (reopenPort(run) == Step::Failed) return Step::Failed;
  --run.retries;
  return Step::Continue;
}

// Whether -x would make what is sent carry the box's id: not for an image
// the tool never patches (family B), not for a box whose procedure sends the
// file as it is (5.x), not for a version the table does not have.
IdAdvice patchAdvice(const BoxRun& run) {
  if (isFamilyB(run.imageType)) return IdAdvice::NoPatch;
  uint8_t type = run.imageType;
  uint32_t id = run.imageId;
  const VersionRow* row = find_procedure(run.major, run.minor, type, id, true);
  return row && !sendsFileUnchanged(row->procedure) ? IdAdvice::PatchGivesBoxId : IdAdvice::NoPatch;
}

}  // namespace

Step reachBootloader(BoxRun& run) {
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
        printLine(Stream::Err, Msg::TimeOut);
        printLine(Stream::Err, Msg::AccessFailed);
        explainWaitFailure(run.port->path(), ERR_TIMEOUT);
        run.port.reset();
        return Step::Failed;
      }
      --run.retries;
    } else {
      printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(code));
      explainWaitFailure(run.port->path(), code);
      run.port.reset();
      return Step::Failed;
    }
  }
}

Step checkImageFitsBox(BoxRun& run) {
  const RunSettings& s = run.settings;
  const uint32_t boxCode = run.boxCode();
  if (boxCode == run.imageId || run.imageId == kUniversalImageId) return Step::Continue;
  if (run.imageType <= 2) {
    // The first generations carry no id in their images: make it fit.
    run.patchFlag = true;
  } else if (s.packetLoader) {
    // The packet loader checks the image itself.
  } else if (boxCode == kEmptyBootloaderCode) {
    // An empty bootloader takes whatever it is given.
    run.patchFlag = true;
  } else if (run.patchFlag) {
    // The operator asked for the image to be patched to fit.
  } else {
    printIdMismatch(Stream::Out, Msg::WrongHardwareIds, run.imageId, boxCode);
    explainIdMismatch(run.imageId, boxCode, patchAdvice(run));
    StopBox(*run.port, s.grantedMode);
    return Step::Failed;
  }
  return Step::Continue;
}

}  // namespace padload
