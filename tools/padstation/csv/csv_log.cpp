#include "csv/csv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "core/time_text.h"
#include "platform/write_all_posix.h"

namespace padstation {

namespace {

off_t fileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

CsvLog::~CsvLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool CsvLog::open(const std::string& path, std::string& error) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool CsvLog::writeHeader(std::string& error) {
  if (fileSize(fd_) != 0) return true;
  return append("time,port,device,bootloader,image,result,seconds,message,updated_as,trace\n", error);
}

bool CsvLog::write(const BoxRow& row, std::string& error) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(row.durationMs) / 1000.0);
  const std::string line = csvField(row.endedLocal) + ',' + csvField(row.port) + ',' + csvField(row.device) + ',' +
                           csvField(row.bootloader) + ',' + csvField(row.image) + ',' + csvField(row.result) + ',' +
                           seconds + ',' + csvField(row.message) + ',' + csvField(row.updatedAs) + ',' +
                           csvField(row.trace) + '\n';
  return append(line, error);
}

bool CsvLog::append(const std::string& line, std::string& error) {
  if (fd_ < 0) {
    error = "the log is not open";
    return false;
  }
  const off_t before = fileSize(fd_);
  const size_t done = padload::writeAll(fd_, line.data(), line.size());
  if (done == line.size()) return true;
  error = errno != 0 ? std::strerror(errno) : "nothing written";
  // Half a row would run into the next one: take it back while nobody
  // else has written after it.
  if (done > 0 && before >= 0 && fileSize(fd_) == before + static_cast<off_t>(done)) (void)!ftruncate(fd_, before);
  return false;
}

namespace {

class CsvOutput : public StationOutput {
public:
  explicit CsvOutput(std::string path) : path_(std::move(path)) {}
  bool open(std::string& error) {
    if (!log_.open(path_, error)) return false;
    std::string why;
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
  std::vector<std::string> takeNotices() override { return std::exchange(notices_, {}); }
  std::vector<std::string> summary() const override {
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
