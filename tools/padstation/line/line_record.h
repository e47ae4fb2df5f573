#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "line_rows.h"

namespace padstation {

namespace record {
class ServerRecord;
}

// The line's shared record on its page: the last rows of every station,
// read at the start and again every `kEveryMs` on a thread of its own, so
// that neither the page nor the MQTT client ever waits for the record.
// A record that cannot be read is said once on stderr (and that it is
// read again when it is); the page goes on with what MQTT brings.
class LineRecord {
public:
  static constexpr int kEveryMs = 5000;

  // SOURCE as `padtool record` takes it: a PostgreSQL URL or connection
  // string (checked by the caller: record::checkServerSource), else a
  // station's SQLite file. Nothing, with the reason, when no thread starts.
  static std::unique_ptr<LineRecord> start(const std::string& source, LineRows& rows, std::string& error);
  ~LineRecord();
  LineRecord(const LineRecord&) = delete;
  LineRecord& operator=(const LineRecord&) = delete;

private:
  LineRecord(const std::string& source, LineRows& rows);
  void run();
  bool read(std::string& error);

  std::string source_;
  LineRows& rows_;
  // The server's connection, kept between reads (none for a file).
  std::unique_ptr<record::ServerRecord> server_;
  // Written to on the way out: ends the wait between reads and any wait
  // for the server.
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace padstation
