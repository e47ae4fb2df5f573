#include "common/line_constants.h"
#include "driver/identify.h"

#include "messages/messages.h"
#include "messages/notes.h"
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
// The PAD header follows the length field.
constexpr size_t kPadHeaderOffset = 4;

// After a lost line the port comes back at the rate of the image's family,
// and never with even parity. Only the device the run began with is taken:
// the name may lead to another one by now (a pseudo-terminal number given
// out again, another adapter as ttyUSB0), and that one is not written to.
Step reopenPort(RunState& run) {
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
Step recoverLostLine(RunState& run) {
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

// The header as the file has it: a patched table lookup may have changed
// the run's type and id since.
struct FileHeader {
  unsigned size = 0;
  uint8_t type = 0;
};

FileHeader fileHeader(const RunState& run) {
  FileHeader h;
  h.size = static_cast<unsigned>(run.image.size() - run.imageSize);
  if (h.size >= 1) h.type = run.image[kPadHeaderOffset];
  return h;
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
    printIdMismatch(Stream::Out, Msg::WrongHardwareIds, run.imageId, boxCode);
    explainIdMismatch(run.imageId, boxCode);
    StopBox(*run.port, s.grantedMode);
    return Step::Failed;
  }
  return Step::Continue;
}

Step checkFirstGenerationImage(RunState& run, const VersionRow& row) {
  const FileHeader h = fileHeader(run);
  const bool fits = row.type == 0 ? h.size == 0 : h.size == 1 && h.type == row.type;
  if (fits) return Step::Continue;
  printLine(Stream::Out, Msg::WrongImageParameter);
  explainFirstGenerationImage(*run.settings.imagePath, row.version, static_cast<unsigned>(row.type), h.size, h.type);
  StopBox(*run.port, run.settings.grantedMode);
  run.port.reset();
  return Step::Failed;
}

}  // namespace padload
