// The outputs of the Windows station: the record (SQLite, PostgreSQL),
// the page and MQTT are built for Linux only so far.
#include "csv/csv_log.h"
#include "display/live_display.h"
#include "outputs.h"

namespace padstation {

bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error) {
  if (!s.http.empty() || !s.mqttUrl.empty()) {
    error = std::string(!s.http.empty() ? "--http" : "--mqtt") + ": not in the Windows build (Linux only)";
    return false;
  }
  auto csv = openCsvOutput(s.csvPath, error);
  if (!csv) return false;
  outputs.push_back(std::move(csv));
  outputs.push_back(makeLiveDisplay(out, s.plain));
  return true;
}

}  // namespace padstation
