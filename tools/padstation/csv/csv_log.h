#pragma once
#include <memory>
#include <string>

#include "core/station_output.h"
#include "platform/process/station_host.h"

namespace padstation {

// The station's log, a CSV file (RFC 4180 quoting), appended to; the header
// goes into a new or empty file. Every row reaches the file at once, in one
// write, or is reported as not written (a row cut short by a full file
// system is taken back, so the next one does not join it).
class CsvLog {
public:
  CsvLog() = default;
  ~CsvLog();
  CsvLog(const CsvLog&) = delete;
  CsvLog& operator=(const CsvLog&) = delete;

  bool open(const std::string& path, std::string& error);
  // Writes the header into a new or empty file; false with the reason when
  // it did not reach the file.
  bool writeHeader(std::string& error);
  // False with the reason when the row did not reach the file.
  bool write(const BoxRow& row, std::string& error);

private:
  bool append(const std::string& line, std::string& error);

  padload::AppendFile file_;
};


// The log as an output of the station: a row for every box. A row that
// does not reach the file is told at once (the operator learns of a full
// disk while the boxes are still at hand), counted in the summary and
// makes the station's exit status 1.
std::unique_ptr<StationOutput> openCsvOutput(const std::string& path, std::string& error);

}  // namespace padstation
