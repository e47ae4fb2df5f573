// The station's files and its display, the same on both systems.
#include "csv/csv_log.h"
#include "display/live_display.h"
#include "outputs.h"
#include "record/record_output.h"

namespace padstation {

bool addFilesAndDisplay(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error) {
  std::unique_ptr<StationOutput> record;
  if (!s.noRecord) {
    record = record::RecordOutput::open({.record = s.record, .spool = s.spool}, error);
    if (!record) return false;
  }
  auto csv = openCsvOutput(s.csvPath, error);
  if (!csv) return false;
  // The log first: its summary line comes before the display's.
  outputs.push_back(std::move(csv));
  if (record) outputs.push_back(std::move(record));
  outputs.push_back(makeLiveDisplay(out, s.plain));
  return true;
}

}  // namespace padstation
