#pragma once
// How an XMODEM box takes the end of the image's transfer: the part the
// "Now start download" boxes and the 5.x boxes share, before each checks
// the image in its own way.

#include <functional>
#include <optional>
#include <string>

#include "box.h"
#include "report.h"
#include "xmodem_receiver.h"

namespace boxsim {

// The transfer in a verdict's words: "17 blocks, 5 NAKs (5 injected)".
std::string describeTransfer(const XmodemResult& transfer);

// Nothing when the image came whole: the box reports "transfer complete"
// (and on a paced line the line's timing) and goes on to check it. A line
// event, a tool on the wrong line settings at the first block and a hang-up
// asked for end the run here. When the box gave the transfer up itself
// (too many errors, a block out of sequence or before its first NAK, a
// cancel asked for), its CAN bytes are out and `gaveUp` says the rest,
// given the verdict so far ("transfer cancelled after 4 blocks: why").
std::optional<BoxOutcome> endOfTransfer(Line& line, const BoxSetup& setup, const Reporter& report,
                                        const XmodemResult& transfer,
                                        const std::function<BoxOutcome(const std::string& verdict)>& gaveUp);

}  // namespace boxsim
