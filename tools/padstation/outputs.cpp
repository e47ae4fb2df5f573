#include "outputs.h"

#include "csv/csv_log.h"
#include "display/live_display.h"
#include "record/record_output.h"

namespace padstation {

bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error) {
  // The log first: its summary line comes before the display's.
  auto csv = openCsvOutput(s.csvPath, error);
  if (!csv) return false;
  outputs.push_back(std::move(csv));
  if (!s.noRecord) {
    auto record = record::RecordOutput::open({.record = s.record, .spool = s.spool}, error);
    if (!record) return false;
    outputs.push_back(std::move(record));
  }
  outputs.push_back(makeLiveDisplay(out, s.plain));
  return true;
}

}  // namespace padstation
