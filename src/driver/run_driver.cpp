#include "driver/run_driver.h"

#include <cstdio>
#include <string>

#include "messages/messages.h"
#include "messages/notes.h"
#include "driver/connect.h"
#include "driver/derived_switches.h"
#include "driver/identify.h"
#include "driver/procedure_registry.h"
#include "driver/run_state.h"
#include "driver/version_table.h"
#include "common/buffers.h"
#include "image/hyper_image.h"
#include "image/pad_check.h"
#include "loader/loadimage_run.h"
#include "messages/program_values.h"
#include "platform/console/console.h"
#include "procedures/satellite_update.h"
#include "serial/stop_box.h"
#include "status/status_events.h"
#include "trace/trace_session.h"

namespace padload {

namespace {

constexpr uint8_t kParallelPortImageType = 3;
constexpr int32_t kEmptyBootloaderPart = 0xFFFF;

// The procedures that send a copy of the image from the transfer buffer:
// the XMODEM copy patched with -x (the packet loader patches nothing) and
// the transfer compressed here with -c. The others stream the image as it
// was checked.
bool sendsFromTransferBuffer(const RunSettings& s) { return (s.patchFlag && !s.packetLoader) || s.compressHere; }

// Checks the image once per run; the switches the image implies are known
// then, and with them whether it has to fit the transfer buffer. With -s
// there is no image to check but a satellite service, refused before the
// box is contacted when it is none of the known ones; the box is then
// treated like a menu bootloader box (type 2, id 0).
Step checkImage(RunPlan& plan) {
  RunSettings& s = plan.settings;
  if (s.satelliteMode) {
    plan.serviceCode = satelliteServiceCode(s.imagePath.value_or(""));
    if (!plan.serviceCode) {
      explainUnknownSatelliteService(s.imagePath.value_or(""));
      return Step::Failed;
    }
    plan.imageType = 2;
    plan.imageId = 0;
    applyDerivedSwitches(s, plan.imageType, plan.imageId);
    return Step::Continue;
  }
  printText(Stream::Out, Msg::CheckingFile);
  ImageProblemReport problem;
  plan.imageSize = s.imagePath ? CheckImageFile(*s.imagePath, plan.imageType, plan.imageId, s.syncExchange ? 1 : 0,
                                                plan.image, problem)
                               : 0;
  if (plan.imageSize == 0) {
    printLine(Stream::Out, Msg::CheckFailed);
    if (s.imagePath) explainImageProblem(*s.imagePath, problem);
    return Step::Failed;
  }
  applyDerivedSwitches(s, plan.imageType, plan.imageId);
  if (sendsFromTransferBuffer(s) && plan.image.size() > kTransferBufferSize) {
    printLine(Stream::Out, Msg::CheckFailed);
    explainTransferBufferBound(*s.imagePath, plan.image.size(), kTransferBufferSize);
    return Step::Failed;
  }
  printLine(Stream::Out, Msg::CheckOk);
  if (plan.imageType == kParallelPortImageType) {
    printLine(Stream::Out, Msg::ParallelPortImage);
    return Step::Failed;
  }
  return Step::Continue;
}

void reportVersion(BoxRun& run) {
  printVersion(Stream::Out, Msg::BootloaderVersion, run.major, run.minor);
  run.port->clearErrors();
  // An empty bootloader takes the version the image is made for.
  const bool empty = run.major == kEmptyBootloaderPart && run.minor == kEmptyBootloaderPart;
  if (empty) {
    run.major = static_cast<int32_t>(run.imageId >> 16);
    run.minor = static_cast<int32_t>(run.imageId & 0xFFFF);
    printVersion(Stream::Out, Msg::BootloaderVersion, run.major, run.minor);
  }
  statusBoxReached(run.major, run.minor, empty ? "ffff.ffff" : "");
}

// The box's bootloader version as the operator reads it: "1.7".
std::string versionText(const BoxRun& run) { return std::to_string(run.major) + "." + std::to_string(run.minor); }

Step notInThisBuild(BoxRun& run, NotBuilt what) {
  explainNotInThisBuild(what, versionText(run));
  run.port.reset();
  return Step::Failed;
}

// Hands a packet-loader box to the loadimage run, with the image bytes
// checked at the start.
Step runLoadimage(BoxRun& run) {
  const RunSettings& s = run.settings;
  static const std::string kNoPath;
  const ProgramValues& values = programValues();
  const LoadimageRequest request{
      .port = *run.port,
      .image = run.plan.image,
      .imagePath = s.imagePath ? *s.imagePath : kNoPath,
      .patchFlag = run.patchFlag,
      .transferType = values.transferType,
      .quietVariant = values.quietVariant != 0,
      .boxReached = [](uint32_t versionCode) {
        statusBoxReached(static_cast<int>(versionCode >> 16), static_cast<int>(versionCode & 0xFFFF));
      },
      .procedureChosen = [](const char* name) { statusProcedure(name); }};
  return LoadimageRun(request) == 0 ? Step::Continue : Step::Failed;
}

// Sends the box away before anything of the transfer went out: it starts
// its application, and the run fails.
Step sendBoxAway(BoxRun& run) {
  StopBox(*run.port, run.settings.grantedMode);
  run.port.reset();
  return Step::Failed;
}

// The first generation takes its image through the hyper bootloader: the
// one named at run time or built in, read for the first such box of the
// run. Without it the box is sent away before anything is sent to it.
Step provideHyperBootloader(BoxRun& run) {
  if (!run.hyperImage.empty()) return Step::Continue;
  HyperImageReport report;
  if (LoadHyperBootloader(run.hyperImage, report)) return Step::Continue;
  explainHyperProblem(versionText(run), report);
  return Step::Failed;
}

// The image types the version table has for `version` ("0x10, 0x11"),
// empty when it has none.
std::string typesTakenBy(const std::string& version) {
  std::string types;
  for (const VersionRow& row : versionTable()) {
    if (version != row.version) continue;
    char type[8];
    std::snprintf(type, sizeof type, "0x%02X", static_cast<unsigned>(row.type));
    types += (types.empty() ? "" : ", ") + std::string(type);
  }
  return types;
}

// Hands the box to the procedure the version table names for it.
Step runProcedure(BoxRun& run) {
  const RunSettings& s = run.settings;
  const VersionRow* row = find_procedure(run.major, run.minor, run.imageType, run.imageId, run.patchFlag);
  if (!row) {
    printVersion(Stream::Err, Msg::VersionNotSupported, run.major, run.minor);
    explainUnsupportedVersion(versionText(run), run.imageType, typesTakenBy(versionText(run)));
    return sendBoxAway(run);
  }
  statusProcedure(procedureName(row->procedure));
  const ProcedureFn procedure = procedureFor(row->procedure);
  if (!procedure) return notInThisBuild(run, NotBuilt::Procedure);
  const bool hyper = takesHyperBootloader(row->procedure);
  // A first-generation box the run cannot update is sent away by its own
  // procedure, which knows when and at which speed its menu listens: given
  // no hyper bootloader, it tells the box to start its application.
  const bool sentAway = hyper && provideHyperBootloader(run) == Step::Failed;
  const ProcedureArgs args{*run.port,       run.plan.image, *s.imagePath,  run.plan.imageSize, run.imageId,
                           s.compressedFlag, s.compressHere, run.patchFlag, row->rowFlag,
                           hyper && !sentAway ? std::span<const uint8_t>(run.hyperImage) : std::span<const uint8_t>()};
  const int result = procedure(args);
  if (sentAway) {
    run.port.reset();
    return Step::Failed;
  }
  return result == 0 ? Step::Continue : Step::Failed;
}

// One box, from the port opening to the transfer's end.
Step updateOneBox(BoxRun& run) {
  const RunSettings& s = run.settings;
  if (openBoxPort(run) == Step::Failed) return Step::Failed;
  if (reachBootloader(run) == Step::Failed) return Step::Failed;
  if (checkImageFitsBox(run) == Step::Failed) return Step::Failed;
  if (s.packetLoader) return runLoadimage(run);
  reportVersion(run);
  if (s.satelliteMode) {
    // The box fetches its update itself: no banner, no next box.
    statusProcedure("StartSatelliteUpdate");
    if (StartSatelliteUpdate(*run.port, *run.plan.serviceCode) != 0) return Step::Failed;
    return Step::Finished;
  }
  return runProcedure(run);
}

// Asks whether another box follows. The whole answer line is read; only
// an answer starting with 'n' ends the run (end of input does not).
bool anotherBox() {
  consoleWrite(Stream::Out, "Update another box (y/n)? [y]\n");
  std::string answer;
  if (!consoleReadLine(answer)) return true;
  return answer.empty() || answer[0] != 'n';
}

// Updates one box after another, each from the plan as checked; only the
// hyper bootloader, once read, is kept from box to box.
int updateBoxes(const RunPlan& plan) {
  const RunSettings& s = plan.settings;
  std::vector<uint8_t> hyperImage;
  int boxNumber = 0;
  do {
    BoxRun run(plan, hyperImage);
    beginBoxTrace(++boxNumber, s.loopMode, s.imagePath.value_or(""), portDevicePath(s.portNumber));
    const Step box = updateOneBox(run);
    // The box's trace ends with its port's closing.
    if (run.port) run.port->close();
    endBoxTrace();
    statusBoxResult(box != Step::Failed);
    if (box == Step::Failed) return 1;
    if (box == Step::Finished) return 0;
    printOkBanner(s.portNumber);
    if (s.beepAtEnd) consoleBeep();
    run.port.reset();
  } while (s.loopMode && anotherBox());
  return 0;
}

}  // namespace

int runUpdate(const RunSettings& settings) {
  RunPlan plan;
  plan.settings = settings;
  if (checkImage(plan) == Step::Failed) return 1;
  const RunSettings& s = plan.settings;
  statusRunStart({s.imagePath.value_or(""), static_cast<uint32_t>(plan.image.size()), plan.imageType, plan.imageId,
                  s.portNumber, portDevicePath(s.portNumber), s.loopMode});
  return updateBoxes(plan);
}

}  // namespace padload
