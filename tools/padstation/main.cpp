#include <string>
#include <vector>

#include "station.h"
#include "station_settings.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int exitCode = 0;
  const auto settings = padstation::parseStationArguments(args, exitCode);
  if (!settings) return exitCode;
  return padstation::runStation(*settings);
}
