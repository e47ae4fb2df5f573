/*
 * Implements the steps a box takes before its own exchange, which a caller runs in this order:
 * awaitKeyword, answerGranted and synchronise (grantAndSynchronise joins the two),
 * announceVersion, then askForImage. Each step returns nothing to go on, or the verdict text that
 * ends the box. The tool's line settings are compared with the box's UART at the keyword, again at
 * the start bytes, and during XMODEM through xmodemOptions. A mismatch at the first two points
 * ends the box through breakOff.
 */
#include "connection.h"

#include "echo_sync.h"
#include "keyword.h"
#include "version_line.h"

namespace boxsim {

namespace {
constexpr std::string_view kGranted = "granted\r\n";
// The tool gets its hang-up only after what the box sent before has arrived.
constexpr Micros kFlushBeforeHangUp = millis(1000);
}  // namespace

// CTS is checked before parity, so a tool that gets both wrong hears only about CTS.
StepFailure lineSetupFault(const LineSettingsSeen& seen, const UartSetup& uart) {
  if (seen.ctsFlow && !uart.ctsFlow)
    return "the tool runs the line with CTS flow control, but this box does not drive CTS: nothing it sends "
           "would leave its UART";
  if (!seen.ctsFlow && uart.ctsFlow)
    return "the tool runs the line without CTS flow control, which this box needs";
  if (seen.parity && !uart.parity)
    return "the tool runs the line with parity, but this box expects none: every byte would be a framing error";
  if (!seen.parity && uart.parity) return "the tool runs the line without the parity this box expects";
  return std::nullopt;
}

std::string breakOff(Line& line, const std::string& verdict) {
  // Waits at most a second for what is queued to go out, so the tool sees it before the hang-up.
  line.flush(nowMicros() + kFlushBeforeHangUp);
  line.hangUp();
  return verdict + "; line hung up";
}

StepFailure awaitKeyword(Line& line, const BoxSetup& setup, const Reporter& report,
                         std::span<const std::string_view> keywords) {
  std::string_view keyword;
  LineEvent event = waitForKeyword(line, keywords, keyword, kNoDeadline);
  // Any event other than data ends the box, and the event is put in words in the verdict.
  if (event != LineEvent::Data) return "no keyword came: " + lineEventText(line, event);
  // From here on the tool closing the port means it gave up on this box.
  line.armPortWatch(true);
  report.progress(boxPrefix(setup.number) + "keyword \"" + std::string(keyword) + "\" received");
  // The settings compared are those the keyword arrived with.
  if (StepFailure fault = lineSetupFault(line.settings(), setup.model.uart))
    return breakOff(line, "at the keyword " + *fault);

  if (setup.faults.silentAfterKeyword) {
    report.progress(boxPrefix(setup.number) + "staying silent as asked");
    uint8_t sink[256];
    size_t got = 0;
    // Reads and throws away everything, with no deadline, until the line reports something other
    // than data.
    while ((event = line.read(sink, sizeof sink, got, kNoDeadline)) == LineEvent::Data) {
    }
    return "stayed silent after the keyword as asked; then " + lineEventText(line, event);
  }
  return std::nullopt;
}

StepFailure answerGranted(Line& line, const BoxSetup& setup, std::mt19937& random) {
  if (!sendPrompt(line, setup.faults, random, kGranted))
    return "cannot answer \"granted\": " + lineEventText(line, line.writeFailure());
  return std::nullopt;
}

StepFailure grantAndSynchronise(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  if (StepFailure failed = answerGranted(line, setup, random)) return failed;
  return synchronise(line, setup, report);
}

StepFailure synchronise(Line& line, const BoxSetup& setup, const Reporter& report, Micros deadline,
                        bool* toolStayedQuiet) {
  EchoSyncResult sync = echoUntilStartBytes(line, setup.faults.echo, deadline);
  // Only a timeout before any byte was echoed, and only when the caller passed toolStayedQuiet,
  // counts as a quiet tool rather than a failure.
  if (sync.event == LineEvent::Timeout && sync.echoed == 0 && toolStayedQuiet != nullptr) {
    *toolStayedQuiet = true;
    return std::nullopt;
  }
  if (sync.event != LineEvent::Data)
    return "echo synchronisation not finished: " + lineEventText(line, sync.event);
  // Start bytes sent before a proper match are not simply refused: the box breaks off, because it
  // would never answer such a tool.
  if (!sync.startedTooEarly.empty())
    return breakOff(line, "start bytes 0xAF 0xFE came " + sync.startedTooEarly +
                              ", before the tool had two matching echoes in a row");
  // Checked again because the tool may have changed its settings since the keyword; these are the
  // settings the start bytes came with.
  if (StepFailure fault = lineSetupFault(line.settings(), setup.model.uart))
    return breakOff(line, "at the start bytes " + *fault);
  report.progress(boxPrefix(setup.number) + "echoed " + std::to_string(sync.echoed) +
                  " bytes, start bytes 0xAF 0xFE received");
  return std::nullopt;
}

StepFailure announceVersion(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  // The reportVersion fault changes only what is announced; the model's version itself is left
  // alone.
  Version announced = setup.faults.reportVersion.value_or(setup.model.version);
  if (!sendPrompt(line, setup.faults, random, versionLine(announced, setup.hexVersionLine)))
    return "cannot send the version line: " + lineEventText(line, line.writeFailure());
  report.progress(boxPrefix(setup.number) + "announced bootloader version " + versionText(announced));
  return std::nullopt;
}

XmodemReceiveOptions xmodemOptions(const BoxSetup& setup) {
  XmodemReceiveOptions xmodem;
  xmodem.nakEvery = setup.faults.nakEvery;
  xmodem.hangupAfterBlocks = setup.faults.hangupAfterBlocks;
  xmodem.cancelAtBlock = setup.faults.cancelAtBlock;
  const UartSetup uart = setup.model.uart;
  // The UART setup is copied into the lambda, so the check does not depend on `setup` outliving
  // these options. Settings fit when lineSetupFault finds nothing.
  xmodem.lineFits = [uart](const LineSettingsSeen& seen) { return !lineSetupFault(seen, uart); };
  return xmodem;
}

StepFailure askForImage(Line& line, const BoxSetup& setup, std::mt19937& random, std::string_view prompt,
                        const std::string& what) {
  if (setup.faults.errorInsteadOfDownload) {
    // The ERROR line goes out without garbage, and its write result is not checked; the verdict is
    // the same either way.
    line.write(kDownloadRefusedLine);
    return "refused the download with an ERROR line as asked";
  }
  if (!sendPrompt(line, setup.faults, random, prompt))
    return "cannot send " + what + ": " + lineEventText(line, line.writeFailure());
  return std::nullopt;
}

}  // namespace boxsim
