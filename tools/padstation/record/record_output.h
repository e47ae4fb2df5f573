#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/station_output.h"
#include "record_server.h"
#include "record_sqlite.h"

namespace padstation::record {

// Where the station's record goes.
struct RecordSettings {
  // An SQLite file, or a PostgreSQL server (URL or connection string).
  std::string record = "padstation.db";
  // With a server: the local file every row is written to first and sent
  // from (the spool).
  std::string spool = "padstation.db";
  // Rows waiting for the writer before the station says the record falls
  // behind (none is dropped: a box's row is what the record is for).
  size_t queueRows = 256;
  // Retries while the server cannot be reached: the first after this, each
  // next one twice as late, up to the most.
  unsigned retryFirstMs = 1000;
  unsigned retryMostMs = 60000;
};

// The record as a station output: `recorded()` queues the row and returns;
// a writer thread commits each row to the SQLite file, and with a server a
// sender thread sends what the file holds unsent, so that no box waits for
// the disk, the network or the server.
class RecordOutput : public StationOutput {
public:
  // Opens the file (refusing one that is no record, read only, newer, or
  // held by another station) and checks the server's address; nothing with
  // the reason. An unreachable server is no reason: the rows wait.
  static std::unique_ptr<RecordOutput> open(const RecordSettings& settings, std::string& error);
  ~RecordOutput() override;

  void recorded(const BoxRow& row) override;
  void ending(unsigned graceMs) override;
  std::vector<std::string> summary() const override;
  std::vector<std::string> takeNotices() override;
  int exitStatus() const override;

  // Waits until every queued row is in the file and, unless `fileOnly`,
  // with a server on the server; false when `limitMs` passes first (tests,
  // the bench).
  bool settle(unsigned limitMs, bool fileOnly = false);

private:
  explicit RecordOutput(const RecordSettings& settings);
  void writeRows();
  void sendRows();
  bool sendWaiting(std::string& error);
  void say(const std::string& line);

  RecordSettings settings_;
  std::string file_;  // the SQLite file (the record, or the spool)
  bool server_ = false;
  SqliteRecord writer_, sender_;
  std::unique_ptr<ServerRecord> serverRecord_;
  ServerWake wake_;  // ends the sender's wait for the server

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BoxRow> queue_;
  bool behindSaid_ = false;
  bool stopWriting_ = false, stopSending_ = false;
  bool sendWanted_ = true;
  bool outage_ = false;
  long long written_ = 0, lost_ = 0, sent_ = 0, waiting_ = 0;
  bool sendIdle_ = false;
  std::vector<std::string> notices_;
  std::thread writerThread_, senderThread_;
  bool ended_ = false;
};

}  // namespace padstation::record
