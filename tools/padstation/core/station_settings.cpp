/*
 * Turns the station's command line into a StationSettings. parseStationArguments walks the
 * arguments once: anything led by a dash goes to parseOption, which fills a field and steps over
 * the option's value; everything else is the image and then the ports; everything after `--` is
 * kept for every update. After the walk each port is mapped to a device with portDevice, `-p`
 * among the update options and a port given twice are refused, and the CSV name and station name
 * get their defaults. Each mistake goes through refuse, which prints the reason and the usage on
 * standard error and sets exit code 2.
 */
#include "core/station_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/time_text.h"
#include "platform/process/station_host.h"

namespace padstation {

namespace {

// Printed whole by --help on standard output, and after every refused command line on standard
// error.
constexpr const char* kUsage =
    "usage: padstation [options] IMAGE PORT... [-- update-options...]\n"
    "Updates boxes on every PORT at once: one `update -l` per port, each box answered \"y\".\n"
    "PORT is a device path (/dev/ttyUSB0) or a COM number (3, COM3).\n"
    "\n"
    "  --csv FILE      the log of every box (default padstation-YYYYmmdd-HHMMSS.csv)\n"
    "  --logs DIR      each port's console output to DIR/padstation-PORT.log\n"
    "                  (default: discarded)\n"
    "  --traces DIR    a wire trace of every box to DIR/RUN/padstation-PORT-N.trace\n"
    "                  (RUN: this start of the station, padstation-YYYYmmdd-HHMMSS;\n"
    "                  N: the box in the port's run, -runK-N after K-1 fresh\n"
    "                  starts; named in the log)\n"
    "  --boxes N       end each port's run after N boxes (default: until Ctrl-C)\n"
    "  --stop-on-failure  a failed or interrupted box ends its port's run\n"
    "                  (default: the port starts again for the next box)\n"
    "  --station NAME  the station's name in the record (default: the host name)\n"
    "  --record FILE   every box a row in the SQLite file FILE (default padstation.db)\n"
    "  --record URL    every box a row on a PostgreSQL server (postgresql://... or a\n"
    "                  connection string, never with a password), sent from the spool\n"
    "  --spool FILE    with a server: the local file each row is written to first\n"
    "                  and sent from (default padstation.db)\n"
    "                  (a server and --spool: Linux only, not padstation.exe)\n"
    "  --no-record     no record (the CSV log only)\n"
    "  --update PATH   the update program (default: padload or update beside\n"
    "                  padstation, else padload in PATH)\n"
    "  --plain         plain event lines even on a terminal\n"
    "  --http [ADDRESS:]PORT  a live page of the station (read-only) at\n"
    "                  http://ADDRESS:PORT/ (default address 127.0.0.1)\n"
    "  --http-token FILE  the token (first line) the page asks for; required\n"
    "                  when ADDRESS is not loopback (open /?token=TOKEN once)\n"
    "  --mqtt URL      publish to mqtt://HOST[:PORT] or mqtts://HOST[:PORT] under\n"
    "                  padload/STATION/ (events, states, rows, online)\n"
    "  --mqtt-ca FILE  the CA certificate that signed an mqtts:// broker's\n"
    "  --mqtt-auth FILE  the broker's user (first line) and password (second)\n"
    "                  (MQTT: Linux only, not padstation.exe)\n"
    "A port whose device is gone waits for the same adapter to come back.\n"
    "Ctrl-C ends every run cleanly: each port is given back as it was found.\n"
    "Each port's update runs in padstation-ports/PORT under the working directory.\n";

// Always false, so a check can end its caller in one statement (`return refuse(...)`); 2 is the
// exit code of every command-line mistake.
bool refuse(const std::string& what, int& exitCode) {
  std::fprintf(stderr, "padstation: %s\n%s", what.c_str(), kUsage);
  exitCode = 2;
  return false;
}

// Takes the value of an option that has one.
bool optionValue(const std::vector<std::string>& args, size_t& i, std::string& value, int& exitCode) {
  // An option that ends the command line has nothing to take: in `padstation IMAGE 3 --csv`, i+1
  // equals the size and it is refused. Otherwise the value is taken as it is, even one led by a
  // dash, and i is stepped onto it so that the caller's loop moves past it.
  if (i + 1 >= args.size()) return refuse(args[i] + " needs a value", exitCode);
  value = args[++i];
  return true;
}

// Leaves i on the last argument it consumed, and returns false only through refuse, with exitCode
// already set.
bool parseOption(const std::vector<std::string>& args, size_t& i, StationSettings& s, int& exitCode) {
  const std::string& a = args[i];
  std::string value;
  if (a == "--csv") return optionValue(args, i, s.csvPath, exitCode);
  if (a == "--logs") return optionValue(args, i, s.logDir, exitCode);
  if (a == "--traces") return optionValue(args, i, s.traceDir, exitCode);
  if (a == "--update") return optionValue(args, i, s.updatePath, exitCode);
  if (a == "--station") return optionValue(args, i, s.station, exitCode);
  if (a == "--record") return optionValue(args, i, s.record, exitCode);
  if (a == "--spool") return optionValue(args, i, s.spool, exitCode);
  if (a == "--no-record") {
    s.noRecord = true;
    return true;
  }
  if (a == "--http") return optionValue(args, i, s.http, exitCode);
  if (a == "--http-token") return optionValue(args, i, s.httpTokenFile, exitCode);
  if (a == "--mqtt") return optionValue(args, i, s.mqttUrl, exitCode);
  if (a == "--mqtt-ca") return optionValue(args, i, s.mqttCaFile, exitCode);
  if (a == "--mqtt-auth") return optionValue(args, i, s.mqttAuthFile, exitCode);
  if (a == "--stop-on-failure") {
    s.stopOnFailure = true;
    return true;
  }
  if (a == "--plain") {
    s.plain = true;
    return true;
  }
  if (a == "--boxes") {
    if (!optionValue(args, i, value, exitCode)) return false;
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // Refuses an empty value, trailing text ("5x" leaves end on 'x'), zero, negatives and anything
    // above a million, so 0 (run until Ctrl-C) can only ever be the default.
    if (value.empty() || *end != '\0' || n < 1 || n > 1000000) return refuse("--boxes " + value + ": not a number of boxes", exitCode);
    s.boxesPerPort = static_cast<int>(n);
    return true;
  }
  return refuse(a + ": unknown option", exitCode);
}

// `-p` handed to every update would point them all at one COM port.
bool refusePortOption(const std::vector<std::string>& options, int& exitCode) {
  // Only the leading options are looked at: the first argument that is empty or not led by a dash
  // ends the scan. `-t` swallows the next argument, so in `-t -p` the -p is a value, not the
  // option.
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    if (o.empty() || o[0] != '-') break;  // update takes it as the image name
    if (o == "-t") ++i;                    // its value, whatever it looks like
    if (o == "-p")
      return refuse("-p after --: every port's update would open that same COM port; name the ports themselves "
                    "(padstation IMAGE PORT...), each update is given its own",
                    exitCode);
  }
  return true;
}


// The same port named twice would be refused by its own second update as
// "in use by another program", which is the station itself.
bool refuseSamePortTwice(const StationSettings& s, int& exitCode) {
  // Devices are compared through their padload::samePortKey rather than their raw text, each pair
  // once; the message names the earlier port first.
  std::vector<std::string> ids;
  for (const std::string& device : s.devices) ids.push_back(padload::samePortKey(device));
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (ids[i] == ids[j])
        return refuse(s.ports[j] + " and " + s.ports[i] + " name the same port (" + s.devices[i] +
                          "): give each port once",
                      exitCode);
  return true;
}

}  // namespace

// "3" gives PADLOAD_COM3, "COM12" and "com12" give PADLOAD_COM12, and "007" gives PADLOAD_COM7.
// The prefix is dropped only when something follows it, and what remains must be one to three
// digits worth at least 1, so "0", "COM", "Com3", "1234" and "/dev/ttyUSB0" all give "" and are
// treated as paths.
std::string portVariable(const std::string& port) {
  std::string digits = port;
  if (digits.size() > 3 && (digits.compare(0, 3, "COM") == 0 || digits.compare(0, 3, "com") == 0)) digits = digits.substr(3);
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return "";
  const int n = std::atoi(digits.c_str());
  if (n < 1) return "";
  return "PADLOAD_COM" + std::to_string(n);
}

std::string portDevice(const std::string& port) {
  const std::string variable = portVariable(port);
  if (variable.empty()) return port;
  // Skipping the 11 characters of "PADLOAD_COM" recovers the number, which portVariable has
  // already checked to lie between 1 and 999.
  const int n = std::atoi(variable.c_str() + 11);
  const char* device = std::getenv(variable.c_str());
  // A variable that is set but empty counts as unset and falls through to padload's default device
  // for that number.
  if (device && *device) return device;
  return padload::defaultComDevice(n);
}

std::optional<StationSettings> parseStationArguments(const std::vector<std::string>& args, int& exitCode) {
  StationSettings s;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after `--` belongs to the update, even --help or a second `--`; here it is only
    // checked by refusePortOption.
    if (a == "--") {
      s.updateOptions.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return std::nullopt;
    }
    // A lone "-" is too short to be an option and counts as positional.
    if (a.size() > 1 && a[0] == '-') {
      if (!parseOption(args, i, s, exitCode)) return std::nullopt;
      continue;
    }
    positional.push_back(a);
  }
  // The image plus at least one port: `padstation IMAGE` alone is refused.
  if (positional.size() < 2) {
    refuse("an image and at least one port are needed", exitCode);
    return std::nullopt;
  }
  s.image = positional[0];
  s.ports.assign(positional.begin() + 1, positional.end());
  // devices must be filled before refuseSamePortTwice, which compares them; ports and devices stay
  // matched index for index.
  for (const std::string& p : s.ports) s.devices.push_back(portDevice(p));
  if (!refusePortOption(s.updateOptions, exitCode) || !refuseSamePortTwice(s, exitCode)) return std::nullopt;
  // The default CSV name comes from the local time of this parse, so each start of the station
  // writes a new file unless --csv names one.
  if (s.csvPath.empty()) s.csvPath = localTimeText("padstation-%Y%m%d-%H%M%S.csv");
  if (s.station.empty()) {
    const std::string host = padload::hostName();
    s.station = !host.empty() ? host : "padstation";
  }
  return s;
}

}  // namespace padstation
