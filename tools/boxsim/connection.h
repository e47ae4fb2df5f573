#pragma once
// The steps by which the tool reaches a bootloader, before the generation's
// own exchange begins: the keyword, "granted" and the echo
// synchronisation, the version line. Each returns nothing when the box goes
// on, or the verdict that ends it.

#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "box.h"
#include "xmodem_receiver.h"

namespace boxsim {

using StepFailure = std::optional<std::string>;

// How the tool's line settings differ from the box's UART, in words; nothing
// when they fit. The speed is left out: bytes at the wrong speed are lost on
// the way (see Line) rather than noticed.
StepFailure lineSetupFault(const LineSettingsSeen& seen, const UartSetup& uart);

// Ends a box whose tool broke the line settings or the protocol: a real box
// would never answer it again, so the line is hung up and the tool ends
// instead of waiting for ever.
std::string breakOff(Line& line, const std::string& verdict);

// Waits for one of `keywords` and checks the line settings it came with.
// With the silentAfterKeyword fault the box then listens until the tool
// gives up.
StepFailure awaitKeyword(Line& line, const BoxSetup& setup, const Reporter& report,
                         std::span<const std::string_view> keywords);

// Answers "granted", echoes the tool's synchronisation and takes its start
// bytes 0xAF 0xFE once the tool has had two matching echoes in a row.
StepFailure grantAndSynchronise(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);
StepFailure answerGranted(Line& line, const BoxSetup& setup, std::mt19937& random);
// The echo synchronisation alone. With a deadline for the tool's first
// byte, a tool that has sent nothing by then is no failure: `toolStayedQuiet` is set instead (it
// skipped the synchronisation).
StepFailure synchronise(Line& line, const BoxSetup& setup, const Reporter& report, Micros deadline = kNoDeadline,
                        bool* toolStayedQuiet = nullptr);

// Sends the version line (the reported version when that fault is asked for).
StepFailure announceVersion(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// How the box receives an XMODEM transfer: its faults, and the line
// settings its UART needs.
XmodemReceiveOptions xmodemOptions(const BoxSetup& setup);

// Asks for the image with `prompt`, or refuses the download with an ERROR
// line when that fault is asked for. `what` names the prompt in a verdict.
StepFailure askForImage(Line& line, const BoxSetup& setup, std::mt19937& random, std::string_view prompt,
                        const std::string& what);

}  // namespace boxsim
