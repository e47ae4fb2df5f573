/*
 * Talks to a PostgreSQL server through libpq in non-blocking mode. Every connect and statement
 * waits in poll() on the server's socket together with an optional wake descriptor, so
 * ServerWake::wake() can end any wait. connect() checks the address, connects within
 * kConnectLimitMs, and then migrates the layout (or, for a reader, only checks it). send() and
 * rows() each run one statement through run(). A ServerRecord holds one connection, which is
 * dropped on every connect failure.
 */
#include "record_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "record_schema.h"

namespace padstation::record {

namespace {

// How long a connection attempt may take: libpq's own limit (which the
// string may change) holds only for a blocking connect, so the wait for
// the server keeps this one too.
constexpr const char* kConnectTimeoutSeconds = "10";
constexpr int kConnectLimitMs = 10000;
constexpr const char* kApplicationName = "padstation";
// Serialises the table's creation and migration between stations that
// start together (an arbitrary key of our own).
constexpr long long kMigrationLockKey = 0x7061646c6f6164LL;

// "a\nb\n" becomes "a b"; no text, or only blanks, gives "unknown error".
std::string libpqReason(const char* text) {
  std::string reason = text ? text : "";
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  // libpq's messages run over several lines; one line is enough here.
  for (char& c : reason)
    if (c == '\n') c = ' ';
  return reason.empty() ? "unknown error" : reason;
}

// The steady clock does not jump with the wall clock, so deadlines measured with it hold.
uint64_t nowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

bool checkServerSource(const std::string& source, std::string& error) {
  char* message = nullptr;
  // PQconninfoParse reads both URLs and key=value strings; on failure libpq allocates `message`,
  // which is freed below.
  PQconninfoOption* options = PQconninfoParse(source.c_str(), &message);
  if (!options) {
    error = source + ": not a PostgreSQL connection string: " + libpqReason(message);
    PQfreemem(message);
    return false;
  }
  bool password = false;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) password = true;
  PQconninfoFree(options);
  if (password) {
    error = "the server's address carries a password, which the process list would show: "
            "put it in ~/.pgpass (or the file PGPASSFILE names) or a service file (PGSERVICEFILE), "
            "and give the address without it";
    return false;
  }
  return true;
}

ServerWake::~ServerWake() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

// The write end is non-blocking, so when the pipe is full wake() fails quietly instead of waiting;
// one unread byte is enough to end a wait.
bool ServerWake::open() { return pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0; }

void ServerWake::wake() {
  // await() does not read the byte, so the descriptor stays readable and keeps ending waits until
  // it is drained.
  if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
}

ServerRecord::~ServerRecord() { disconnect(); }

void ServerRecord::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

std::string ServerRecord::failure(const std::string& reason) const { return "the server " + source_ + ": " + reason; }

bool ServerRecord::await(bool forWrite, std::string& error, uint64_t deadlineMs) {
  pollfd fds[2] = {{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wakeFd_, POLLIN, 0}};
  const nfds_t count = wakeFd_ >= 0 ? 2 : 1;
  for (;;) {
    const uint64_t now = nowMs();
    // Checked before each poll, so a wait cut short by a signal or a timeout still ends at the
    // deadline.
    if (deadlineMs != 0 && now >= deadlineMs) {
      error = failure("no answer within " + std::to_string(kConnectLimitMs / 1000) + " s");
      return false;
    }
    const int ready = poll(fds, count, deadlineMs == 0 ? -1 : static_cast<int>(deadlineMs - now));
    if (ready < 0 && errno == EINTR) continue;
    // Only a set deadline can make poll() return 0; the loop then reports the expired deadline at
    // the top.
    if (ready == 0) continue;
    if (ready < 0) {
      error = failure(std::strerror(errno));
      return false;
    }
    // The wake descriptor wins even when the socket is ready too.
    if (count == 2 && fds[1].revents != 0) {
      error = failure("given up: the station is ending");
      return false;
    }
    return true;
  }
}

bool ServerRecord::connect(std::string& error) {
  disconnect();
  if (!checkServerSource(source_, error)) return false;
  // The string's own settings come after ours and win.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, kApplicationName, source_.c_str(), nullptr};
  // With expand_dbname = 1, the source passed as dbname is parsed as a whole connection string.
  conn_ = PQconnectStartParams(keywords, values, 1);
  if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
    error = failure(libpqReason(conn_ ? PQerrorMessage(conn_) : "out of memory"));
    disconnect();
    return false;
  }
  const uint64_t deadlineMs = nowMs() + kConnectLimitMs;
  // A fresh non-blocking connect starts as if PQconnectPoll had asked to write.
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      error = failure(libpqReason(PQerrorMessage(conn_)));
      disconnect();
      return false;
    }
    // Every wait shares the single deadline set above, so the limit applies to the whole connect,
    // not to each step.
    if (!await(state == PGRES_POLLING_WRITING, error, deadlineMs)) {
      disconnect();
      return false;
    }
    state = PQconnectPoll(conn_);
  }
  // The server's notices ("already exists, skipping") are no news for the
  // operator: libpq would print them on the station's screen.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // From here on the connection is non-blocking, so run() flushes and waits in await() instead of
  // blocking inside libpq.
  if (PQsetnonblocking(conn_, 1) != 0 || !migrate(error)) {
    // migrate() sets `error` on its own failures; otherwise the reason comes from libpq.
    if (error.empty()) error = failure(libpqReason(PQerrorMessage(conn_)));
    disconnect();
    return false;
  }
  return true;
}

PGresult* ServerRecord::run(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  // Without values the simple protocol, which takes several statements.
  const int sent = values.empty() ? PQsendQuery(conn_, sql.c_str())
                                  : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                      values.data(), nullptr, nullptr, 0);
  if (!sent) {
    error = failure(libpqReason(PQerrorMessage(conn_)));
    return nullptr;
  }
  // Out with the statement, then in with the answer.
  for (int flushed; (flushed = PQflush(conn_)) != 0;) {
    if (flushed < 0 || !await(true, error)) {
      if (error.empty()) error = failure(libpqReason(PQerrorMessage(conn_)));
      return nullptr;
    }
  }
  // With several statements libpq gives one result for each; only the last is kept, and its status
  // decides success.
  PGresult* last = nullptr;
  for (;;) {
    // Waits for input only while libpq cannot yet return a whole result.
    while (PQisBusy(conn_)) {
      if (!await(false, error)) {
        PQclear(last);
        return nullptr;
      }
      if (!PQconsumeInput(conn_)) {
        error = failure(libpqReason(PQerrorMessage(conn_)));
        PQclear(last);
        return nullptr;
      }
    }
    PGresult* result = PQgetResult(conn_);
    if (!result) break;
    PQclear(last);
    last = result;
  }
  if (!last) {
    error = failure(libpqReason(PQerrorMessage(conn_)));
    return nullptr;
  }
  const ExecStatusType status = PQresultStatus(last);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = failure(libpqReason(PQresultErrorMessage(last)));
    PQclear(last);
    return nullptr;
  }
  return last;
}

bool ServerRecord::migrate(std::string& error) {
  // One statement string runs as one transaction on the server: the lock
  // keeps two stations from creating the table at once.
  if (reader_) {
    ResultPtr read(run("SELECT version FROM padload_schema", {}, error), PQclear);
    if (!read) return false;
    // No row counts as version 0; a missing table makes run() fail, and the reader is refused with
    // the server's reason.
    const int version = PQntuples(read.get()) > 0 ? std::atoi(PQgetvalue(read.get(), 0, 0)) : 0;
    if (version <= kSchemaVersion) return true;
    error = newerSchemaText("the server " + source_, version);
    return false;
  }
  auto exec = [&](const std::string& sql) {
    ResultPtr result(run(sql, {}, error), PQclear);
    return result != nullptr;
  };
  // The lock is held until the COMMIT or ROLLBACK below, so a second station blocks here until the
  // first has finished migrating.
  if (!exec("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLockKey) +
            "); CREATE TABLE IF NOT EXISTS padload_schema (version integer NOT NULL)"))
    return false;
  ResultPtr read(run("SELECT version FROM padload_schema", {}, error), PQclear);
  if (!read) return false;
  int version = PQntuples(read.get()) > 0 ? std::atoi(PQgetvalue(read.get(), 0, 0)) : 0;
  bool ok = true;
  if (version > kSchemaVersion) {
    error = newerSchemaText("the server " + source_, version);
    ok = false;
  }
  // A new table gets version 0, so every step runs; from version 1, only step 2 runs and adds the
  // boxes_station index.
  if (ok && PQntuples(read.get()) == 0) ok = exec("INSERT INTO padload_schema VALUES (0)");
  for (const SchemaStep& step : schemaSteps()) {
    if (!ok || step.version <= version) continue;
    ok = exec(step.server) && exec("UPDATE padload_schema SET version = " + std::to_string(step.version));
  }
  std::string ignored;
  if (ok) return exec("COMMIT");
  // The rollback's own error is dropped, so `error` keeps the first reason.
  ResultPtr rollback(run("ROLLBACK", {}, ignored), PQclear);
  return false;
}

bool ServerRecord::send(const std::vector<BoxRow>& rows, std::string& error) {
  if (rows.empty()) return true;
  std::string sql = "INSERT INTO boxes (" + columnList() + ") VALUES ";
  std::vector<std::string> params;
  for (size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    size_t i = 0;
    for (const Column& c : columns()) {
      params.push_back(c.get(rows[r]));
      // Placeholders are numbered across all rows: with 23 columns, the second row's values start
      // at $24.
      sql += (i++ ? ", $" : "$") + std::to_string(params.size());
    }
    sql += ')';
  }
  // A row_id already on the server is skipped instead of failing the whole batch.
  sql += " ON CONFLICT (row_id) DO NOTHING";
  ResultPtr result(run(sql, params, error), PQclear);
  return result != nullptr;
}

bool ServerRecord::rows(const RecordFilter& filter, std::vector<BoxRow>& out, std::string& error) {
  // Connects on first use.
  if (!conn_ && !connect(error)) return false;
  std::vector<std::string> params;
  const std::string sql = selectSql(filter, params, [](size_t n) { return "$" + std::to_string(n); });
  ResultPtr result(run(sql, params, error), PQclear);
  if (!result) return false;
  out.clear();
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    BoxRow row;
    int i = 0;
    // Values come back in columnList() order, so the i-th value goes to the i-th column's setter.
    for (const Column& c : columns()) c.set(row, PQgetvalue(result.get(), r, i++));
    out.push_back(std::move(row));
  }
  orderRows(filter, out);
  return true;
}

}  // namespace padstation::record
