/*
 * Turns boxsim's command line into Options. Value options are found through a map of
 * name-to-setter closures that write into the caller's Options, and flags through a map of bool
 * pointers. Values come as "--name=value" or as the next argument, and everything after "--"
 * becomes the tool's command. Once every argument has been read, checkCombinations sets the box
 * count from a version list and refuses conflicting options. Separate helpers read the tool's own
 * command for its image path and -x, and derive each box's output file name.
 */
#include "options.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <map>

namespace boxsim {

namespace {

// The whole text must be a number of at least `minimum`. For example, "12x", "-1" and "" all fail,
// and "0" fails when the minimum is 1.
bool parseUnsigned(const std::string& text, unsigned& value, unsigned minimum) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && value >= minimum;
}

// A comma-separated list, each item read by `parse` (false: not one).
template <typename T, typename Parse>
bool parseList(const std::string& text, std::vector<T>& items, Parse parse) {
  // Items are built aside, so `items` is left unchanged when any item fails.
  std::vector<T> parsed;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    T item{};
    // An empty item, as in "1,,3" or "1,", is passed to `parse` as an empty string.
    if (!parse(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), item)) return false;
    parsed.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  items = std::move(parsed);
  return true;
}

// "24.2" or a list such as "ffff.ffff,24.3".
bool parseVersionList(const std::string& text, std::vector<Version>& versions) {
  return parseList(text, versions, [](const std::string& item, Version& version) {
    const auto parsed = parseVersion(item);
    if (parsed) version = *parsed;
    return parsed.has_value();
  });
}

// "1" or "1,3": box numbers from 1.
bool parseBoxList(const std::string& text, std::vector<unsigned>& boxes) {
  return parseList(text, boxes, [](const std::string& item, unsigned& n) { return parseUnsigned(item, n, 1); });
}

}  // namespace

std::string usageText() {
  return "usage: boxsim [options] [-- command [args...]]\n"
         "Plays a set-top box's serial bootloader on a pseudo-terminal (or --device).\n"
         "With a command, starts it with PADLOAD_COM1..PADLOAD_COM4 set to the box's line.\n"
         "\n"
         "  --version X.Y[,X.Y...]  bootloader version to play (default 24.2); a list plays\n"
         "                          one box of each version in turn, as many boxes as named\n"
         "  --hex                   announce the version in hexadecimal (\": %x.%x\")\n"
         "  --out FILE              where the received image goes (default boxsim-image.pad)\n"
         "  --boxes N               play N boxes one after the other (default 1)\n"
         "  --line-rate BPS         pace the line like a UART at the speed it is set to,\n"
         "                          never faster than BPS (default unpaced)\n"
         "  --reply-delay MS        every byte the box sends reaches the tool MS ms late\n"
         "                          (a USB adapter's latency timer)\n"
         "  --link PATH             make PATH a symbolic link to the box's line\n"
         "  --device PATH           play the box on this serial device (a null-modem cable\n"
         "                          to the tool's port) instead of a pseudo-terminal; a\n"
         "                          command then keeps the PADLOAD_COMn it is given\n"
         "  --expect-patch IMAGE    the tool rewrites the ids of IMAGE (-x); without a\n"
         "                          command, take exactly that rewrite (with one, -x says it)\n"
         "  --replay TRACE          play the box's side of the run TRACE recorded\n"
         "                          (PADLOAD_TRACE) instead of a version: the tool's bytes\n"
         "                          must come as recorded, in order and at the recorded\n"
         "                          line settings; the box's go back at the recorded\n"
         "                          delays after them; ends with \"replay matched\" or the\n"
         "                          first divergence (exit 1)\n"
         "  --timeout SECONDS       give up after this long (default 600)\n"
         "  --quiet                 only verdicts and errors\n"
         "faults:\n"
         "  --nak-every K           reject every K-th XMODEM block once with NAK\n"
         "  --garbage N             send N random bytes before each prompt\n"
         "  --error-instead-of WHAT send an ERROR line instead of the prompt WHAT\n"
         "                          (download: \"Now start download\" or \"file:\",\n"
         "                          finished: \"finished!\")\n"
         "  --report-version X.Y    announce X.Y but play --version\n"
         "  --silent-after-keyword  never answer the keyword\n"
         "  --hangup-after-blocks K hang the line up when XMODEM block K arrives\n"
         "  --cancel-at-block K     answer XMODEM block K with CAN CAN, then say why\n"
         "  --drop-echo K           do not echo the K-th byte of the echo synchronisation\n"
         "  --corrupt-echo K        echo the K-th byte of the echo synchronisation wrongly\n"
         "  --stream-fault WHAT:N   a menu box, after N bytes of the image stream: WHAT is\n"
         "                          error (ERROR line), stop (STOP), signal ('?'), flash-id\n"
         "                          (the flash ids sentence), colons (six), silence, hangup\n"
         "                          (1.4-1.9: counted over the hyper bootloader file, then\n"
         "                          the image it takes)\n"
         "  --hyper-asleep          1.4-1.9: the hyper bootloader never starts\n"
         "  --fault-boxes N[,N...]  play the faults on these boxes only (from 1); a failed\n"
         "                          box then does not end the play: the next box waits for\n"
         "                          the next tool that opens the line\n"
         "  --final-text N          5.1, 5.3: end with final text N (0-9; 9 is success)\n"
         "  --reject-every K        packet loader: refuse every K-th packet (--reject-times T\n"
         "                          times in a row, default 1)\n"
         "  --status-failure WHAT   packet loader: report an error instead of the status\n"
         "                          WHAT (check: data received, erase, write)\n"
         "  --uart MODE             run the box's UART with even parity (parity), with\n"
         "                          RTS/CTS handshake and no parity (cts), or with neither\n"
         "                          (plain), whatever the version's own setup\n"
         "  --hidden-settings LIST  the line does not show the tool's parity, cts (flow\n"
         "                          control) or both (parity,cts), as QEMU's serial\n"
         "                          chardev on the link: their checks are left out\n"
         "\n"
         "Versions played: " +
         playedVersionsText() + "\n";
}

namespace {

using Setter = std::function<bool(const std::string&)>;

// Each mode sets the UART to 115200 bps and chooses only the flow control and parity flags.
bool setUart(const std::string& v, Options& o) {
  if (v == "parity") o.uart = UartSetup{115200, false, true};
  else if (v == "cts") o.uart = UartSetup{115200, true, false};
  else if (v == "plain") o.uart = UartSetup{115200, false, false};
  else return false;
  return true;
}

// Empty items such as "parity,,cts" are refused. The result tests o.hidden, so an empty value
// fails unless an earlier --hidden-settings already set one.
bool setHiddenSettings(const std::string& v, Options& o) {
  std::string rest = v;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    if (item == "parity") o.hidden.parity = true;
    else if (item == "cts") o.hidden.ctsFlow = true;
    else return false;
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return o.hidden.parity || o.hidden.ctsFlow;
}

bool setStatusFailure(const std::string& v, Options& o) {
  using F = Faults::StatusFailure;
  if (v == "check") o.faults.statusFailure = F::Check;
  else if (v == "erase") o.faults.statusFailure = F::Erase;
  else if (v == "write") o.faults.statusFailure = F::Write;
  else return false;
  return true;
}

bool setErrorInsteadOf(const std::string& v, Options& o) {
  if (v == "download") o.faults.errorInsteadOfDownload = true;
  else if (v == "finished") o.faults.errorInsteadOfFinished = true;
  else return false;
  return true;
}

// The options that take a value, each with what it sets in `o`.
std::map<std::string, Setter> optionsWithValue(Options& o, bool& boxesGiven) {
  // Each setter holds a reference into `o`, so the returned map is usable only while that Options
  // object lives.
  auto number = [](unsigned& field, unsigned minimum) {
    return [&field, minimum](const std::string& v) { return parseUnsigned(v, field, minimum); };
  };
  // An empty value is refused, so "--out=" is a usage error.
  auto text = [](std::string& field) {
    return [&field](const std::string& v) { field = v; return !v.empty(); };
  };
  // Adapts a two-argument setter to the map's one-argument form, bound to `o`.
  auto into = [&o](bool (*set)(const std::string&, Options&)) {
    return [&o, set](const std::string& v) { return set(v, o); };
  };
  return {
      {"--version", [&o](const std::string& v) { return parseVersionList(v, o.versions); }},
      {"--report-version",
       [&o](const std::string& v) {
         auto parsed = parseVersion(v);
         if (parsed) o.faults.reportVersion = *parsed;
         return parsed.has_value();
       }},
      {"--out", text(o.outPath)},
      {"--link", text(o.linkPath)},
      {"--device", text(o.devicePath)},
      {"--boxes",
       [&o, &boxesGiven](const std::string& v) {
         // Set even when the number is bad; parsing then stops with BadUsage in any case.
         boxesGiven = true;
         return parseUnsigned(v, o.boxes, 1);
       }},
      {"--line-rate", number(o.lineRateBps, 10)},
      {"--reply-delay", number(o.replyDelayMs, 0)},
      {"--replay", text(o.replayPath)},
      {"--expect-patch", text(o.expectPatch)},
      {"--drop-echo", number(o.faults.echo.drop, 1)},
      {"--corrupt-echo", number(o.faults.echo.corrupt, 1)},
      {"--timeout", number(o.timeoutSeconds, 1)},
      {"--nak-every", number(o.faults.nakEvery, 1)},
      {"--hangup-after-blocks", number(o.faults.hangupAfterBlocks, 1)},
      {"--cancel-at-block", number(o.faults.cancelAtBlock, 1)},
      {"--uart", into(setUart)},
      {"--hidden-settings", into(setHiddenSettings)},
      {"--reject-every", number(o.faults.rejectEvery, 1)},
      {"--reject-times", number(o.faults.rejectTimes, 1)},
      {"--status-failure", into(setStatusFailure)},
      {"--garbage",
       [&o](const std::string& v) {
         unsigned n = 0;
         // n is stored even on failure, but the bad value ends parsing.
         bool ok = parseUnsigned(v, n, 0);
         o.faults.garbageBytes = n;
         return ok;
       }},
      {"--stream-fault",
       [&o](const std::string& v) {
         auto fault = parseStreamFault(v);
         if (fault) o.faults.stream = *fault;
         return fault.has_value();
       }},
      {"--final-text",
       [&o](const std::string& v) {
         unsigned n = 0;
         // Only 0 to 9 are accepted. The number is stored before the range check, but a bad value
         // ends parsing.
         const bool ok = parseUnsigned(v, n, 0) && n <= 9;
         o.faults.finalText = int(n);
         return ok;
       }},
      {"--error-instead-of", into(setErrorInsteadOf)},
      {"--fault-boxes", [&o](const std::string& v) { return parseBoxList(v, o.faultBoxes); }},
  };
}

// Options that combine badly, said before anything starts.
ParseOutcome checkCombinations(Options& o, bool boxesGiven, std::string& error) {
  // A version list fixes the box count. For example, "--version 24.2,24.3 --boxes 3" is refused,
  // while the same list without --boxes plays 2 boxes.
  if (o.versions.size() > 1) {
    if (boxesGiven && o.boxes != o.versions.size()) {
      error = "--boxes " + std::to_string(o.boxes) + " but --version names " + std::to_string(o.versions.size()) +
              " boxes";
      return ParseOutcome::BadUsage;
    }
    o.boxes = unsigned(o.versions.size());
  }
  if (!o.devicePath.empty() && (o.hidden.parity || o.hidden.ctsFlow)) {
    error = "--hidden-settings is for a pseudo-terminal's line: on --device no setting of the tool is seen";
    return ParseOutcome::BadUsage;
  }
  // Runs after the count is set from the version list, so two versions also rule out --replay.
  if (!o.replayPath.empty() && (!o.devicePath.empty() || o.boxes > 1)) {
    error = "--replay plays one box's trace on a pseudo-terminal: not with --device or more than one box";
    return ParseOutcome::BadUsage;
  }
  if (!o.devicePath.empty() && !o.linkPath.empty()) {
    error = "--link names a pseudo-terminal's line: not with --device";
    return ParseOutcome::BadUsage;
  }
  return ParseOutcome::Run;
}

}  // namespace

// Arguments are handled left to right. Later values overwrite earlier ones, and --help returns at
// once without the combination checks.
ParseOutcome parseOptions(int argc, char** argv, Options& o, std::string& error) {
  bool boxesGiven = false;
  const std::map<std::string, Setter> withValue = optionsWithValue(o, boxesGiven);
  const std::map<std::string, bool*> flags = {
      {"--hex", &o.hexVersionLine},
      {"--quiet", &o.quiet},
      {"--silent-after-keyword", &o.faults.silentAfterKeyword},
      {"--hyper-asleep", &o.faults.hyperAsleep},
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      // Everything after "--" is the command, even arguments that look like boxsim options.
      o.command.assign(argv + i + 1, argv + argc);
      if (o.command.empty()) {
        error = "no command after --";
        return ParseOutcome::BadUsage;
      }
      break;
    }
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    // Only arguments that start with "--" are split at '=', so "-h=x" stays whole and is unknown.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    // A flag given with a value, such as "--quiet=1", is not in the value map and is reported as
    // an unknown option.
    if (auto flag = flags.find(name); flag != flags.end() && !inlineValue) {
      *flag->second = true;
      continue;
    }
    auto setter = withValue.find(name);
    if (setter == withValue.end()) {
      error = "unknown option " + arg;
      return ParseOutcome::BadUsage;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return ParseOutcome::BadUsage;
      }
      // The next argument is taken even if it looks like an option: "--out --quiet" sets the
      // output path to "--quiet".
      value = argv[++i];
    }
    if (!setter->second(value)) {
      error = "bad value for " + name + ": " + value;
      return ParseOutcome::BadUsage;
    }
  }
  return checkCombinations(o, boxesGiven, error);
}

// Where the tool's own arguments begin: after the program, or, for a tool
// started through env (`env -C DIR NAME=VALUE update ...`), after env's
// options and assignments and the tool's name.
size_t firstToolArgument(const std::vector<std::string>& command) {
  // With no command, arguments are taken to start after the program, at index 1.
  if (command.empty()) return 1;
  const std::string& program = command[0];
  const size_t slash = program.rfind('/');
  // Only the name after the last slash is compared, so "/usr/bin/env" counts as env.
  if (program.substr(slash == std::string::npos ? 0 : slash + 1) != "env") return 1;
  size_t i = 1;
  while (i < command.size()) {
    const std::string& arg = command[i];
    // These env options take a separate value, so two entries are skipped.
    if (arg == "-C" || arg == "-u" || arg == "--chdir" || arg == "--unset")
      i += 2;
    else if (!arg.empty() && (arg[0] == '-' || arg.find('=') != std::string::npos))
      ++i;
    else
      break;
  }
  // `i` stops at the tool's name, and its arguments begin after it. For
  // ["env","-C","d","A=1","update","-x","f"], i is 4 and 5 is returned.
  return i + 1;
}

// Scans the tool's options up to the first argument that does not start with '-', and takes that
// argument as the image path. Only -x is recorded.
ToolRequest readToolCommand(const std::vector<std::string>& command) {
  ToolRequest request;
  for (size_t i = firstToolArgument(command); i < command.size(); ++i) {
    const std::string& arg = command[i];
    if (arg.empty() || arg[0] != '-') {
      request.imagePath = arg;
      break;
    }
    if (arg == "-x") request.rewriteIds = true;
    // The port number and the transfer type take the next argument.
    if (arg == "-p" || arg == "-t") ++i;
  }
  return request;
}

// Box 1 keeps the path. Later boxes get "-N" before the extension, or at the end when there is
// none: "boxsim-image.pad" becomes "boxsim-image-2.pad", "dir.d/image" becomes "dir.d/image-2",
// and ".pad" or "dir/.pad" becomes ".pad-2" or "dir/.pad-2".
std::string outPathForBox(const std::string& outPath, int boxNumber) {
  if (boxNumber == 1) return outPath;
  size_t slash = outPath.rfind('/');
  size_t dot = outPath.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 || dot == 0)
    return outPath + "-" + std::to_string(boxNumber);
  return outPath.substr(0, dot) + "-" + std::to_string(boxNumber) + outPath.substr(dot);
}

}  // namespace boxsim
