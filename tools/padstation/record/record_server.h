#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/station_output.h"
#include "record_query.h"

struct pg_conn;
struct pg_result;

namespace padstation::record {

// Checks a server's connection string before any connection: false with
// the reason when it does not parse, or when it carries a password (which
// would show in the process list): the line says where a password goes.
bool checkServerSource(const std::string& source, std::string& error);

// Ends a wait for the server early (the station ending): the descriptor
// a ServerRecord is given to wait on besides the server's socket.
class ServerWake {
public:
  ServerWake() = default;
  ~ServerWake();
  ServerWake(const ServerWake&) = delete;
  ServerWake& operator=(const ServerWake&) = delete;
  // False when the system gives no pipe.
  bool open();
  int readFd() const { return fds_[0]; }
  // Never waits.
  void wake();

private:
  int fds_[2] = {-1, -1};
};

// The line's server: every station's rows in one table, sent with their
// row id so that a row sent twice is kept once.
class ServerRecord : public RecordSource {
public:
  // `wakeFd`: a descriptor whose readability ends a wait for the server
  // early (the station ending); -1: none.
  // A reader's connection leaves the table as it is.
  enum class Mode { Write, Read };
  explicit ServerRecord(std::string source, Mode mode = Mode::Write, int wakeFd = -1)
      : source_(std::move(source)), wakeFd_(wakeFd), reader_(mode == Mode::Read) {}
  ~ServerRecord() override;
  ServerRecord(const ServerRecord&) = delete;
  ServerRecord& operator=(const ServerRecord&) = delete;

  // Connects and brings the table to this station's layout (a reader's:
  // checks it is not newer); false with a
  // line naming the server and libpq's reason.
  bool connect(std::string& error);
  bool connected() const { return conn_ != nullptr; }
  void disconnect();
  // Sends the rows in one statement: all arrive or none; a row whose id
  // is there already is not added again.
  bool send(const std::vector<BoxRow>& rows, std::string& error);
  bool rows(const RecordFilter& filter, std::vector<BoxRow>& out, std::string& error) override;

  const std::string& source() const { return source_; }

private:
  // Runs one statement, waiting in poll() for the server or the wake
  // descriptor; the result (or nullptr with `error`).
  pg_result* run(const std::string& sql, const std::vector<std::string>& params, std::string& error);
  // Waits for the server's socket (until `deadlineMs` on the monotonic
  // clock; 0: no limit) or the wake descriptor.
  bool await(bool forWrite, std::string& error, uint64_t deadlineMs = 0);
  bool migrate(std::string& error);
  std::string failure(const std::string& reason) const;

  std::string source_;
  int wakeFd_ = -1;
  bool reader_ = false;
  pg_conn* conn_ = nullptr;
};

}  // namespace padstation::record
