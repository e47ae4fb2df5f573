/*
 * Turns the command-line arguments into station settings, or returns the exit code the parser
 * chose when it gives none back, then runs the station with outputs made from those same settings.
 */
#include <string>
#include <vector>

#include "core/station.h"
#include "core/station_settings.h"
#include "outputs.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int exitCode = 0;
  const auto settings = padstation::parseStationArguments(args, exitCode);
  if (!settings) return exitCode;
  return padstation::runStation(*settings, [&](padstation::ConsoleOutput& out, padstation::OutputList& outputs,
                                               std::string& error) {
    return padstation::makeOutputs(*settings, out, outputs, error);
  });
}
