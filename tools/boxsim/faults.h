#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "box_versions.h"
#include "echo_sync.h"
#include "line.h"

namespace boxsim {

// What a menu box does instead of taking the rest of the image stream,
// once it has received a given number of the stream's bytes.
enum class StreamFaultKind {
  None,
  ErrorLine,  // "ERROR: ..." line
  Stop,       // "STOP"
  Signal,     // the fault signal '?'
  FlashId,    // the sentence that the flash's ids do not match
  Colons,     // six ':' / ';' progress marks without a '.' between
  Silence,    // neither takes another byte nor says anything
  HangUp,     // hangs the line up
};
struct StreamFault {
  StreamFaultKind kind = StreamFaultKind::None;
  size_t afterBytes = 0;
};
// "stop:20000" and the like; nothing when the text is no such fault.
std::optional<StreamFault> parseStreamFault(std::string_view text);

// Misbehaviour a test can ask the box for. All off by default.
struct Faults {
  unsigned nakEvery = 0;            // reject every k-th XMODEM block once
  size_t garbageBytes = 0;          // random bytes before each prompt
  bool errorInsteadOfDownload = false;  // "ERROR:" line instead of "Now start download"
  bool errorInsteadOfFinished = false;  // "ERROR:" line instead of "finished!"
  std::optional<Version> reportVersion;  // announce this instead of the played version
  bool silentAfterKeyword = false;  // never answer the keyword
  unsigned hangupAfterBlocks = 0;   // hang the line up when this block arrives
  unsigned cancelAtBlock = 0;       // answer this XMODEM block with CAN CAN, then say why
  EchoFaults echo;                  // a synchronisation echo dropped or garbled
  StreamFault stream;               // a menu box's fault in the middle of the image stream
  bool hyperAsleep = false;         // a first-generation box's hyper bootloader never starts
  int finalText = -1;               // 5.1/5.3: report this final text (0-9) whatever the check found
  unsigned rejectEvery = 0;         // packet loader: refuse every k-th packet ...
  unsigned rejectTimes = 1;         // ... this many times in a row
  // Packet loader: the status byte replaced by an error code.
  enum class StatusFailure { None, Check, Erase, Write } statusFailure = StatusFailure::None;
};

// The error lines sent instead of the prompts.
inline constexpr std::string_view kDownloadRefusedLine = "ERROR: download refused\r\n";
inline constexpr std::string_view kProgrammingFailedLine = "ERROR: flash programming failed\r\n";
// What a box that takes its image by XMODEM after "Now start download" says
// once it has cancelled the transfer.
inline constexpr std::string_view kTransferCancelledLine = "ERROR: download cancelled\r\n";

// Line noise for --garbage: random bytes, but never NUL. The tool's text
// search ends at a NUL, so one would hide the prompt behind it for good and
// the test would show nothing but a hang.
std::vector<uint8_t> garbage(size_t count, std::mt19937& random);

// Sends a prompt, preceded by the asked-for garbage.
bool sendPrompt(Line& line, const Faults& faults, std::mt19937& random, std::string_view prompt);

}  // namespace boxsim
