#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/station_output.h"

namespace padstation::record {

// Which rows a reader wants; an empty field does not filter. Times compare
// with the rows' end time (ISO 8601, UTC; see recordTime()).
struct RecordFilter {
  std::string since, until;  // since <= ended < until
  std::string station, port, result, image;
  size_t last = 0;  // only the last rows (by end time); 0: all
};

// The rows' summary, one line per image and result.
struct SummaryLine {
  std::string image;
  std::string result;
  long long boxes = 0;
  long long ok = 0, failed = 0, interrupted = 0;
  double medianSeconds = 0;
};
// Per image and result, then per image over all results ("all").
std::vector<SummaryLine> summarize(const std::vector<BoxRow>& rows);

// The rows as CSV (RFC 4180), with the record's column names as header.
std::string rowsCsv(const std::vector<BoxRow>& rows);

// A record a reader opens: the station's SQLite file or the line's server.
class RecordSource {
public:
  virtual ~RecordSource() = default;
  // The rows the filter lets through, oldest first; false with the reason.
  virtual bool rows(const RecordFilter& filter, std::vector<BoxRow>& out, std::string& error) = 0;
};

// True when SOURCE names a PostgreSQL server (a postgresql:// or
// postgres:// URL, or a key=value connection string) rather than a file.
bool isServerSource(const std::string& source);

// Opens SOURCE for reading: a PostgreSQL URL or connection string, else an
// SQLite file (which must exist). Nothing with the reason.
std::unique_ptr<RecordSource> openRecordSource(const std::string& source, std::string& error);

// The last `count` rows and the rows that ended at or after `sinceUtc`, for
// outputs that show recent boxes (read from the station's file while it
// writes).
bool lastRows(const std::string& file, size_t count, std::vector<BoxRow>& out, std::string& error);
bool rowsSince(const std::string& file, const std::string& sinceUtc, std::vector<BoxRow>& out, std::string& error);

}  // namespace padstation::record
