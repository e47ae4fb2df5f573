#include "common/line_constants.h"
#include "cli/options.h"

#include <cctype>
#include <climits>

#include "messages/messages.h"
#include "messages/notes.h"
#include "messages/program_values.h"
#include "cli/revision.h"
#include "cli/usage.h"
#include "driver/version_listing.h"
#include "platform/console/console.h"

namespace padload {

namespace {


ScanOutcome runWith() { return {ScanOutcome::Action::Run, 0}; }
ScanOutcome exitWith(int code) { return {ScanOutcome::Action::Exit, code}; }

// The number at the start of `text`: leading white space and one sign are
// allowed, reading stops at the first other character, no figures give 0.
// Values beyond the int range saturate, so any of them is simply out of range.
int leadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

ScanOutcome badSyntax(const std::string& arg) {
  printArgument(Stream::Err, Msg::BadSyntax, arg.c_str());
  printUsage();
  return exitWith(1);
}

// The arguments from `from` on, as the operator would type them again.
std::string argumentsFrom(const std::vector<std::string>& args, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (!text.empty()) text += ' ';
    const bool quote = args[i].empty() || args[i].find_first_of(" \t") != std::string::npos;
    text += quote ? '"' + args[i] + '"' : args[i];
  }
  return text;
}

ScanOutcome invalidOption(const std::string& arg) {
  printArgumentFirst(Stream::Err, Msg::InvalidOption, arg.c_str());
  printUsage();
  return exitWith(1);
}

// The options that only set switches; false for a letter that is none of them.
bool setSwitch(char letter, bool quiet, RunSettings& settings) {
  switch (letter) {
    case 'b':
    case 'e':
      settings.sendKeyword = false;
      settings.autoMode = false;
      break;
    case 'n':
      settings.accessKeyword = quiet ? kFactoryKeywordQuiet : kFactoryKeyword;
      settings.loaderKeyword = kFactoryLoaderKeyword;
      settings.factorySettings = true;
      settings.autoMode = false;
      break;
    case 'i':
      settings.syncExchange = true;
      break;
    case '1':
      settings.grantedMode = true;
      settings.autoMode = false;
      break;
    case '2':
      settings.compressedFlag = true;
      settings.autoMode = false;
      break;
    case 'c':
      settings.compressHere = true;
      settings.compressedFlag = true;
      break;
    case '6':
      settings.packetLoader = true;
      settings.evenParity = true;
      settings.autoMode = false;
      break;
    case '7':
      settings.hardwareHandshake = false;
      settings.autoMode = false;
      break;
    case '8':
      settings.packetLoader = true;
      settings.autoMode = false;
      break;
    case '9':
      settings.slowKeyword = true;
      settings.autoMode = false;
      break;
    case 'x':
      settings.patchFlag = true;
      settings.autoMode = false;
      break;
    case 'u':
      settings.fastPoll = true;
      settings.autoMode = false;
      break;
    case 's':
      settings.satelliteMode = true;
      break;
    case 'l':
      settings.loopMode = true;
      break;
    case 'w':
      settings.beepAtEnd = true;
      break;
    default:
      return false;
  }
  return true;
}

// -p and -t: the value is taken even when it looks like an option.
// False when the run ends here (a port out of range, said).
bool takeValue(char letter, const std::string& value, ProgramValues& values, RunSettings& settings) {
  if (letter == 't') {
    values.transferType = value.c_str()[0];
    settings.autoMode = false;
    return true;
  }
  const int port = leadingNumber(value);
  if (port < kFirstPort || port > kLastPort) {
    printNumber(Stream::Err, Msg::InvalidPort, port);
    return false;
  }
  settings.portNumber = port;
  return true;
}

}  // namespace

ScanOutcome scanArguments(const std::vector<std::string>& args, std::string_view baseName,
                          RunSettings& settings) {
  ProgramValues& values = programValues();
  const bool quiet = values.quietVariant == 1;

  if (args.empty()) {
    printUsage();
    return exitWith(1);
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      // The image name ends the scan; whatever follows it is ignored, but
      // an option put there (-p 2) would otherwise go unnoticed.
      settings.imagePath = arg;
      if (i + 1 < args.size()) explainIgnoredArguments(arg, argumentsFrom(args, i + 1));
      return runWith();
    }
    if (arg.size() != 2) return badSyntax(arg);

    const char letter = arg[1];
    if (letter == 'p' || letter == 't') {
      // An option with no value left is as malformed as -p2.
      if (i + 1 >= args.size()) return badSyntax(arg);
      if (!takeValue(letter, args[++i], values, settings)) return exitWith(1);
    } else if (letter == 'V') {
      const RevisionNumbers revision = parseRevision(kRevisionString);
      print_version_listing(baseName, revision.major, revision.minor, revision.build, !quiet);
      return exitWith(0);
    } else if (!setSwitch(letter, quiet, settings)) {
      return invalidOption(arg);
    }
  }
  // Options only, no image name: the run driver reports the missing file.
  return runWith();
}

}  // namespace padload
