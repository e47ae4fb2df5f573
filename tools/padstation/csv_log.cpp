/*
 * Writes the station's CSV log through stdio. Open appends and puts the header only into an empty
 * file; each row is stamped with the local time of writing and flushed at once.
 */
#include "csv_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace padstation {

namespace {

std::string localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::string csvField(const std::string& text) {
  // Only a comma, quote, CR or LF needs quoting. Inside quotes each quote is doubled, so a"b,c
  // becomes "a""b,c".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

CsvLog::~CsvLog() {
  if (file_) std::fclose(file_);
}

bool CsvLog::open(const std::string& path, std::string& error) {
  // "a" puts every write at the end; "e" sets close-on-exec.
  file_ = std::fopen(path.c_str(), "ae");
  if (!file_) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::fseek(file_, 0, SEEK_END);
  // Position 0 at the end means an empty file, the only case that gets the header.
  if (std::ftell(file_) == 0) {
    std::fputs("time,port,device,bootloader,image,result,seconds,message\n", file_);
    std::fflush(file_);
  }
  return true;
}

void CsvLog::write(const BoxRow& row) {
  if (!file_) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(row.durationMs) / 1000.0);
  const std::string line = csvField(localNow()) + ',' + csvField(row.port) + ',' + csvField(row.device) + ',' +
                           csvField(row.bootloader) + ',' + csvField(row.image) + ',' + csvField(row.result) + ',' +
                           seconds + ',' + csvField(row.message) + '\n';
  std::fputs(line.c_str(), file_);
  std::fflush(file_);
}

}  // namespace padstation
