#pragma once
#include <cstdio>
#include <string>

namespace padstation {

// One row per box: when it ended, where, what it had and how it went.
struct BoxRow {
  std::string port;
  std::string device;
  std::string bootloader;
  std::string image;
  std::string result;  // ok, failed, interrupted
  long long durationMs = 0;
  std::string message;
};

// The station's log, a CSV file (RFC 4180 quoting), appended to; the header
// goes into a new or empty file. Every row reaches the file at once.
class CsvLog {
public:
  CsvLog() = default;
  ~CsvLog();
  CsvLog(const CsvLog&) = delete;
  CsvLog& operator=(const CsvLog&) = delete;

  bool open(const std::string& path, std::string& error);
  void write(const BoxRow& row);

private:
  std::FILE* file_ = nullptr;
};

// A CSV field, quoted when it has to be.
std::string csvField(const std::string& text);

}  // namespace padstation
