// boxsim: plays a set-top box's serial bootloader on a pseudo-terminal or a
// serial device.
// See README.md next to this file for the options and the output.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "box.h"
#include "options.h"
#include "pty_link.h"
#include "replay.h"
#include "report.h"
#include "tool_process.h"

namespace boxsim {
namespace {

constexpr int kExitIntact = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// After the last box, how long the tool gets to close the port by itself.
constexpr Micros kCloseGrace = millis(10000);
// After boxsim gave up and hung up, how long the tool gets to notice.
constexpr Micros kTerminateGrace = millis(5000);

// The link is removed on Ctrl-C and kill as well, not only on a normal end.
char gLinkToRemove[4096];

void onTerminationSignal(int signal) {
  if (gLinkToRemove[0] != '\0') unlink(gLinkToRemove);
  _exit(128 + signal);
}

void removeLinkOnSignals(const std::string& linkPath) {
  std::snprintf(gLinkToRemove, sizeof gLinkToRemove, "%s", linkPath.c_str());
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// An image file named on boxsim's or the tool's command line, read whole.
// It is opened without blocking and only a regular file is read, so a
// directory, a device such as /dev/zero or a FIFO is refused at once, as
// the tool refuses it, instead of failing mid-read or being read for ever.
struct ImageRead {
  bool read = false;
  bool notRegular = false;
  std::string error;  // the reason, with the path
};

ImageRead readImageFile(const std::string& path, std::vector<uint8_t>& image) {
  ImageRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    result.error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    result.notRegular = true;
    result.error = path + ": not a regular file";
  } else {
    image.clear();
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) image.insert(image.end(), buffer, buffer + n);
    if (n < 0) result.error = path + ": " + std::strerror(errno);
    result.read = n == 0;
  }
  if (fd >= 0) ::close(fd);
  return result;
}

// The image the tool was asked to rewrite the ids of: --expect-patch, or
// the image named in the tool's command when that has -x. False when it
// cannot be read.
bool loadPatchSource(const Options& options, std::vector<uint8_t>& image, std::string& error) {
  std::string path = options.expectPatch;
  if (path.empty()) {
    const ToolRequest request = readToolCommand(options.command);
    if (!request.rewriteIds || request.imagePath.empty()) return true;
    path = request.imagePath;
  }
  const ImageRead read = readImageFile(path, image);
  error = read.error;
  return read.read;
}

// Keeps reading (and dropping) what the tool sends until the line ends
// with something other than data.
LineEvent drainUntilEnd(Line& line, Micros deadline) {
  uint8_t sink[4096];
  size_t got = 0;
  LineEvent event;
  while ((event = line.read(sink, sizeof sink, got, deadline)) == LineEvent::Data) {
  }
  return event;
}

// The box's line: a pseudo-terminal (with its link), or the device named
// by --device running as the box's UART.
bool openLine(const Options& options, const UartSetup& uart, PtyLink& link, const Reporter& report) {
  std::string error;
  if (!options.devicePath.empty()) {
    if (!link.openDevice(options.devicePath, error) ||
        !link.setBoxUart(LineSettingsSeen{uart.bps, uart.ctsFlow, uart.parity}, error)) {
      report.always("cannot open the box's device: " + error);
      return false;
    }
    report.always("on a serial device the tool's line settings are out of sight: the checks of its speed, "
                  "flow control and parity are left out (the bytes, their timing and the image are checked)");
    return true;
  }
  if (!link.open(error)) {
    report.always("cannot create the box's line: " + error);
    return false;
  }
  if (options.hidden.parity || options.hidden.ctsFlow) {
    link.hideSettings(options.hidden, LineSettingsSeen{uart.bps, uart.ctsFlow, uart.parity});
    const std::string what = options.hidden.parity && options.hidden.ctsFlow ? "parity and CTS flow control"
                             : options.hidden.parity                         ? "parity"
                                                                             : "CTS flow control";
    report.always("the line does not show the tool's " + what + ": not checked (this box runs " +
                  (uart.parity ? "even parity" : "no parity") + (uart.ctsFlow ? " with" : " without") +
                  " CTS flow control)");
  }
  if (!options.linkPath.empty()) {
    if (!link.createSymlink(options.linkPath, error)) {
      report.always("cannot create the link: " + error);
      return false;
    }
    removeLinkOnSignals(options.linkPath);
  }
  return true;
}

// The model of every version named, in the order of the boxes; empty when
// one of them is not played (said on standard error).
std::vector<BoxModel> boxModels(const Options& options) {
  std::vector<BoxModel> models;
  for (const Version& version : options.versions) {
    std::optional<BoxModel> model = findBoxModel(version);
    if (!model) {
      std::fprintf(stderr, "boxsim: bootloader version %s is not played; versions played: %s\n",
                   versionText(version).c_str(), playedVersionsText().c_str());
      return {};
    }
    if (options.uart) {
      model->uart.ctsFlow = options.uart->ctsFlow;
      model->uart.parity = options.uart->parity;
    }
    models.push_back(*model);
  }
  return models;
}

// A box of another generation on the same device: its UART's parity and
// flow control, set before it waits for its keyword.
bool setUartForNextBox(PtyLink& link, const UartSetup& uart, const Reporter& report) {
  std::string error;
  if (link.setBoxUart(LineSettingsSeen{uart.bps, uart.ctsFlow, uart.parity}, error)) return true;
  report.always("cannot set up the next box's UART: " + error);
  return false;
}

// The tool still reads the last box's answer: keeps the line open until it
// lets go of the port (or ends), but never past the time limit.
void letToolGo(Line& line, PtyLink& link, ToolProcess* tool, Micros giveUpAt, const Reporter& report) {
  line.armPortWatch(true);
  if (tool) {
    LineEvent end = drainUntilEnd(line, kNoDeadline);
    if (end != LineEvent::ToolGone) {
      if (end == LineEvent::GaveUp) report.always("time limit reached, hanging up the line");
      line.hangUp();
      if (!tool->waitForExit(std::max(giveUpAt, nowMicros()) + kTerminateGrace)) {
        report.always("the tool is still running, terminating it");
        tool->terminate();
      }
    }
    report.always("tool exited with status " + std::to_string(tool->reap()));
  } else if (link.isDevice()) {
    // Nothing tells when the tool on the cable's other end lets go: the
    // box's last answer has reached it once the device has sent it.
    const Micros deadline = std::min(giveUpAt, nowMicros() + kCloseGrace);
    line.flush(deadline);
    link.drainOutput(deadline);
  } else {
    drainUntilEnd(line, std::min(giveUpAt, nowMicros() + kCloseGrace));
  }
}

// Starts the tool named after "--" on the box's line, or says where the
// line is for a tool started by hand. False (with the reason said) when the
// tool cannot start.
bool startTool(const Options& options, PtyLink& link, Line& line, const Reporter& report,
               std::unique_ptr<ToolProcess>& tool) {
  std::string where = link.slavePath();
  if (!options.linkPath.empty()) where += " (link " + options.linkPath + ")";
  if (options.command.empty()) {
    // Nothing else goes to standard output, so a script can read the path.
    std::printf("%s\n", link.slavePath().c_str());
    std::fflush(stdout);
    report.progress("box line " + where + ", waiting for the tool");
    return true;
  }
  report.progress("box line " + where + ", starting " + options.command[0]);
  tool = std::make_unique<ToolProcess>();
  // With a link the tool gets the link, which goes at the hang-up: a reopen
  // by the tool then finds nothing rather than whatever pseudo-terminal has
  // the slave's number by then.
  const std::string toolLine = link.isDevice() ? "" : options.linkPath.empty() ? link.slavePath() : options.linkPath;
  std::string error;
  if (!tool->start(options.command, toolLine, error)) {
    report.always("cannot start the tool: " + error);
    return false;
  }
  line.watchToolProcess(tool->exitFd());
  return true;
}

// --replay: the box's side of a recorded run, played against the tool.
int runReplay(const Options& options) {
  Reporter report(options.quiet);
  std::vector<uint8_t> text;
  const ImageRead read = readImageFile(options.replayPath, text);
  ReplayTrace trace;
  std::string error;
  if (!read.read) {
    report.always("cannot read the trace: " + read.error);
    return kExitUsage;
  }
  if (!parseTrace(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), trace, error)) {
    report.always("cannot replay " + options.replayPath + ": " + error);
    return kExitUsage;
  }
  PtyLink link;
  if (!openLine(options, UartSetup{}, link, report)) return kExitFailure;
  const Micros giveUpAt = nowMicros() + millis(int64_t(options.timeoutSeconds) * 1000);
  Line line(link, LineTiming{options.lineRateBps, millis(options.replyDelayMs)}, giveUpAt);
  std::unique_ptr<ToolProcess> tool;
  if (!startTool(options, link, line, report, tool)) return kExitFailure;
  const ReplayOutcome outcome = replayTrace(line, link, trace, options.replayPath);
  report.always(outcome.verdict);
  for (const std::string& detail : outcome.details) report.always(detail);
  // A tool that went its own way is not waited for, nor one that runs on
  // past the trace's end: the line goes.
  if (!outcome.matched || outcome.partial) line.hangUp();
  letToolGo(line, link, tool.get(), giveUpAt, report);
  return outcome.matched ? kExitIntact : kExitFailure;
}

// What every box shares: its model's line, its image paths and the tool's
// image, and the faults asked for.
struct BoxesToPlay {
  std::vector<BoxModel> models;
  std::vector<uint8_t> patchSource;
  std::shared_ptr<const ToolImageFile> toolImage;

  // Box n (from 0) plays the n-th version named; a single one plays them all.
  const BoxModel& modelOfBox(unsigned n) const { return models[std::min<size_t>(n, models.size() - 1)]; }
};

// Reads what the boxes compare with; false (with the reason said) when
// boxsim cannot start.
bool prepareBoxes(const Options& options, const Reporter& report, BoxesToPlay& boxes) {
  boxes.models = boxModels(options);
  if (boxes.models.empty()) return false;
  std::string error;
  if (!loadPatchSource(options, boxes.patchSource, error)) {
    report.always("cannot read the image to be patched: " + error);
    return false;
  }
  // A directory, a device or a FIFO named as the tool's image is refused
  // before anything starts, as the tool refuses it; a file that cannot be
  // read fails the boxes that compare with it.
  boxes.toolImage =
      std::make_shared<const ToolImageFile>(readToolImageFile(readToolCommand(options.command).imagePath));
  if (boxes.toolImage->notRegular) {
    report.always("cannot take the tool's image: " + boxes.toolImage->path + ": " + boxes.toolImage->error);
    return false;
  }
  return true;
}

// Plays the boxes one after the other until one fails; how many were
// played, and whether each took its image intact.
bool playBoxes(const Options& options, const BoxesToPlay& boxes, PtyLink& link, Line& line, const Reporter& report,
               unsigned& played) {
  std::mt19937 random(0x5eed);
  bool allIntact = true;
  while (played < options.boxes) {
    BoxSetup setup;
    setup.number = int(played) + 1;
    setup.model = boxes.modelOfBox(played);
    // On a device the next box may run its UART otherwise than the last.
    if (played > 0 && boxes.modelOfBox(played - 1).uart != setup.model.uart &&
        !setUartForNextBox(link, setup.model.uart, report))
      return false;
    setup.hexVersionLine = options.hexVersionLine;
    setup.outPath = outPathForBox(options.outPath, setup.number);
    setup.patchedFrom = boxes.patchSource;
    setup.toolImage = boxes.toolImage;
    const bool faulty = options.faultBoxes.empty() || std::find(options.faultBoxes.begin(), options.faultBoxes.end(),
                                                                  setup.number) != options.faultBoxes.end();
    setup.faults = faulty ? options.faults : Faults{};
    BoxOutcome outcome = playBox(line, setup, report, random);
    ++played;
    report.always(boxPrefix(setup.number) + outcome.verdict);
    if (line.discardedBytes() > 0)
      report.always(boxPrefix(setup.number) + "dropped " + std::to_string(line.discardedBytes()) +
                    " bytes sent while the line ran at " + std::to_string(line.discardedAtBps()) +
                    " bit/s instead of " + std::to_string(line.boxSpeed()));
    // The tool ends the whole run after a failed box; with the faults on
    // some boxes only, a fresh tool comes for the next.
    if (!outcome.imageIntact) {
      allIntact = false;
      if (options.faultBoxes.empty()) return false;
    }
  }
  return allIntact;
}

// After the boxes: how late boxsim itself was on a paced line, and the
// boxes a failure left unplayed.
bool reportAfterBoxes(const Options& options, const Line& line, const Reporter& report, unsigned played) {
  if (line.paced()) {
    const Lateness& rx = line.receiveLateness();
    const Lateness& tx = line.sendLateness();
    report.progress("box's own lateness: took bytes " + std::to_string(rx.noticeable) + " times over 1 ms late (worst " +
                    std::to_string(rx.worst) + " us), sent bytes " + std::to_string(tx.noticeable) +
                    " times over 1 ms late (worst " + std::to_string(tx.worst) + " us)");
  }
  if (played >= options.boxes) return true;
  unsigned first = played + 1;
  report.always(first == options.boxes ? "box " + std::to_string(first) + " not played"
                                       : "boxes " + std::to_string(first) + " to " + std::to_string(options.boxes) +
                                             " not played");
  return false;
}

int run(const Options& options) {
  if (!options.replayPath.empty()) return runReplay(options);
  Reporter report(options.quiet);
  BoxesToPlay boxes;
  if (!prepareBoxes(options, report, boxes)) return kExitUsage;

  // Paced bytes are due every few tens of microseconds: wake on time.
  prctl(PR_SET_TIMERSLACK, 1000UL);

  PtyLink link;
  if (!openLine(options, boxes.models.front().uart, link, report)) return kExitFailure;

  const Micros giveUpAt = nowMicros() + millis(int64_t(options.timeoutSeconds) * 1000);
  Line line(link, LineTiming{options.lineRateBps, millis(options.replyDelayMs)}, giveUpAt);

  std::unique_ptr<ToolProcess> tool;
  if (!startTool(options, link, line, report, tool)) return kExitFailure;

  unsigned played = 0;
  bool allIntact = playBoxes(options, boxes, link, line, report, played);
  if (!reportAfterBoxes(options, line, report, played)) allIntact = false;

  letToolGo(line, link, tool.get(), giveUpAt, report);
  return allIntact ? kExitIntact : kExitFailure;
}

}  // namespace
}  // namespace boxsim

int main(int argc, char** argv) {
  boxsim::Options options;
  std::string error;
  switch (boxsim::parseOptions(argc, argv, options, error)) {
    case boxsim::ParseOutcome::Help:
      std::fputs(boxsim::usageText().c_str(), stdout);
      return boxsim::kExitIntact;
    case boxsim::ParseOutcome::BadUsage:
      std::fprintf(stderr, "boxsim: %s\n%s", error.c_str(), boxsim::usageText().c_str());
      return boxsim::kExitUsage;
    case boxsim::ParseOutcome::Run:
      break;
  }
  return boxsim::run(options);
}
