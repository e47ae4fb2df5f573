/*
 * Appends the station's CSV log and offers it as a station output. CsvLog writes the header only
 * into an empty file, and writes each row as one append, cutting back a partial one. CsvOutput
 * opens the log and turns every failed header or row into a notice for takeNotices. The lost count
 * also reaches its summary and exit status.
 */
#include "csv/csv_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "core/time_text.h"
#include "platform/process/station_host.h"

namespace padstation {

CsvLog::~CsvLog() = default;

bool CsvLog::open(const std::string& path, std::string& error) {
  std::string reason;
  if (file_.open(path, reason)) return true;
  error = path + ": " + reason;
  return false;
}

bool CsvLog::writeHeader(std::string& error) {
  // A file that already has bytes is taken to have its header; a second header would land among
  // the rows.
  if (file_.size() != 0) return true;
  return append("time,port,device,bootloader,image,result,seconds,message,updated_as,trace\n", error);
}

bool CsvLog::write(const BoxRow& row, std::string& error) {
  char seconds[32];
  // Milliseconds become seconds with three decimals: 12345 ms gives "12.345", written bare since
  // it holds no comma or quote.
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(row.durationMs) / 1000.0);
  // The fields follow the header's column order. The time is the row's own endedLocal, not the
  // moment of writing.
  const std::string line = csvField(row.endedLocal) + ',' + csvField(row.port) + ',' + csvField(row.device) + ',' +
                           csvField(row.bootloader) + ',' + csvField(row.image) + ',' + csvField(row.result) + ',' +
                           seconds + ',' + csvField(row.message) + ',' + csvField(row.updatedAs) + ',' +
                           csvField(row.trace) + '\n';
  return append(line, error);
}

bool CsvLog::append(const std::string& line, std::string& error) {
  if (!file_.isOpen()) {
    error = "the log is not open";
    return false;
  }
  const long long before = file_.size();
  const size_t done = file_.write(line, error);
  if (done == line.size()) return true;
  // Half a row would run into the next one: take it back while nobody
  // else has written after it.
  if (done > 0 && before >= 0 && file_.size() == before + static_cast<long long>(done)) file_.truncate(before);
  return false;
}

namespace {

class CsvOutput : public StationOutput {
public:
  explicit CsvOutput(std::string path) : path_(std::move(path)) {}
  bool open(std::string& error) {
    if (!log_.open(path_, error)) return false;
    std::string why;
    // A failed header does not fail the open, because rows can still be written; the loss shows as
    // a notice and in the summary.
    if (!log_.writeHeader(why)) {
      headerLost_ = true;
      notices_.push_back(path_ + ": the header was not written: " + why);
    }
    return true;
  }

  void recorded(const BoxRow& row) override {
    ++rows_;
    std::string error;
    if (log_.write(row, error)) return;
    ++lostRows_;
    notices_.push_back(path_ + ": the row of " + row.port + "'s box (" + row.result + ") was not written: " + error);
  }
  // Hands over the queued notices and leaves the queue empty, so each is told once.
  std::vector<std::string> takeNotices() override { return std::exchange(notices_, {}); }
  std::vector<std::string> summary() const override {
    // With 2 of 50 rows lost, this gives "... is incomplete: 2 of 50 rows not written".
    if (lostRows_ == 0 && !headerLost_) return {"padstation: log " + path_};
    return {"padstation: log " + path_ + " is incomplete: " + std::to_string(lostRows_) + " of " +
            std::to_string(rows_) + " rows not written" + (headerLost_ ? ", nor its header" : "")};
  }
  int exitStatus() const override { return lostRows_ > 0 || headerLost_ ? 1 : 0; }

private:
  std::string path_;
  CsvLog log_;
  std::vector<std::string> notices_;
  int rows_ = 0;
  int lostRows_ = 0;
  bool headerLost_ = false;
};

}  // namespace

std::unique_ptr<StationOutput> openCsvOutput(const std::string& path, std::string& error) {
  auto output = std::make_unique<CsvOutput>(path);
  if (!output->open(error)) return nullptr;
  return output;
}

}  // namespace padstation
