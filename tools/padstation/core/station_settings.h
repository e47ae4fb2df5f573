#pragma once
#include <optional>
#include <string>
#include <vector>

namespace padstation {

// What the operator asked for on the command line.
struct StationSettings {
  std::string image;
  // The ports as given (a device path or a COM number) and the device each
  // one names.
  std::vector<std::string> ports;
  std::vector<std::string> devices;
  // The `update` program; empty: beside padstation, else in PATH.
  std::string updatePath;
  // Options handed to every `update` before the image (after `--`).
  std::vector<std::string> updateOptions;
  std::string csvPath;
  // Where each port's console output goes; empty: discarded.
  std::string logDir;
  // Where every box's wire trace goes (empty: none).
  std::string traceDir;
  // Boxes per port before the run on it ends; 0: until Ctrl-C or a failure.
  int boxesPerPort = 0;
  // Plain event lines even on a terminal.
  bool plain = false;
  // A failed or interrupted box ends its port's run, instead of a fresh
  // run for the next box.
  bool stopOnFailure = false;
  // The station's name in the record (--station; default the host name).
  std::string station;
  // The record of every box: an SQLite file or a PostgreSQL server
  // (--record), with a server the local file it is sent from (--spool);
  // none with --no-record.
  std::string record = "padstation.db";
  std::string spool = "padstation.db";
  bool noRecord = false;
  // The page: --http [ADDRESS:]PORT as given (empty: no page) and the
  // token file that a page on another address than loopback asks for.
  std::string http;
  std::string httpTokenFile;
  // MQTT: --mqtt URL (empty: none), --mqtt-ca FILE, --mqtt-auth FILE.
  std::string mqttUrl;
  std::string mqttCaFile;
  std::string mqttAuthFile;
};

// Parses the command line. On a mistake or --help returns nothing and sets
// `exitCode` (0 for --help), after printing what to do.
std::optional<StationSettings> parseStationArguments(const std::vector<std::string>& args, int& exitCode);

// The device a port argument names: a path as it is, a COM number ("3",
// "COM3") as `update` opens it (PADLOAD_COMn, else /dev/ttyS(n-1)).
std::string portDevice(const std::string& port);
// The variable that names a COM number's device ("PADLOAD_COM3"); empty for
// a path.
std::string portVariable(const std::string& port);

}  // namespace padstation
