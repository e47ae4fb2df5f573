#pragma once
#include <string>

namespace padstation {

// One row per box: when it ended, where, what it had and how it went.
struct BoxRow {
  std::string port;
  std::string device;
  std::string bootloader;  // as the box announced it
  std::string image;
  std::string result;  // ok, failed, interrupted
  long long durationMs = 0;
  std::string message;
  // The version the box was updated as, where it differs from the one it
  // announced (an empty bootloader takes the image's); empty otherwise.
  std::string updatedAs;
  // The box's wire trace (--traces), where one was written.
  std::string trace;
};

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

  int fd_ = -1;
};

// A CSV field, quoted when it has to be.
std::string csvField(const std::string& text);

// The local time now in strftime's `format` (a row's time, the default
// log's name).
std::string localTimeText(const char* format);

}  // namespace padstation
