/*
 * Keeps the station's record in an SQLite file. open() checks the file, takes the side lock for
 * the writing connection, turns on WAL and migrates the layout. insert(), pendingRows() and
 * markSent() then move rows through the `pending` list that feeds the server. Statement wraps one
 * prepared statement so that every early return still finalizes it, and readRow() maps a result
 * row back by columns() order. Each write runs in its own BEGIN IMMEDIATE transaction and is
 * rolled back on failure.
 */
#include "record_sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "record_schema.h"

namespace padstation::record {

namespace {

// How long a statement waits while a reader or the station's other
// connection holds the file.
constexpr int kBusyTimeoutMs = 5000;

// A prepared statement, finalized on every path.
class Statement {
public:
  // rc_ holds the prepare result until step() overwrites it, so ok() means "prepared" only when it
  // is asked before the first step.
  Statement(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  void bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as a Column getter's result
    // may be bound.
    sqlite3_bind_text(stmt_, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  int step() { return rc_ = sqlite3_step(stmt_); }
  std::string text(int column) const {
    const auto* value = sqlite3_column_text(stmt_, column);
    // An SQL NULL reads as "".
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

BoxRow readRow(const Statement& statement) {
  BoxRow row;
  int i = 0;
  for (const Column& c : columns()) c.set(row, statement.text(i++));
  return row;
}

// Takes the side file PATH.lock for this process: a second station on the
// same record is refused with the process that holds it.
bool lockRecord(const std::string& path, padload::RecordLock& lock, std::string& error) {
  // Only Taken lets the open go on; Held names the holding process when its id is known (above 0).
  const std::string lockPath = path + ".lock";
  int64_t holder = 0;
  std::string reason;
  switch (lock.take(lockPath, holder, reason)) {
    case padload::RecordLock::Outcome::Taken:
      return true;
    case padload::RecordLock::Outcome::Held:
      error = path + ": the record is in use by " +
              (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
              " (another padstation): give this station another --record file";
      return false;
    case padload::RecordLock::Outcome::Failed:
      break;
  }
  error = path + ": " + reason + " (its lock file " + lockPath + ")";
  return false;
}

}  // namespace

SqliteRecord::~SqliteRecord() {
  // sqlite3_close_v2 accepts a null handle, so a failed or never-run open needs no check here; the
  // lock is released only after the database is closed.
  sqlite3_close_v2(db_);
  lock_.release();
}

std::string SqliteRecord::failure() const {
  return path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

bool SqliteRecord::exec(const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = path_ + ": " + (message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

bool SqliteRecord::open(const std::string& path, Mode mode, std::string& error) {
  path_ = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // errno still holds stat()'s failure here.
  if (mode == Mode::Read && !exists) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  // A file nobody may write is refused even where the station could (as
  // root): whoever took its write permission meant it.
  if (mode != Mode::Read && exists && (st.st_mode & 0222) == 0) {
    error = path + ": the file is read-only";
    return false;
  }
  // Only Write takes the lock, since Read and Send connections share the file with a writer.
  if (mode == Mode::Write && !lockRecord(path, lock_, error)) return false;
  const int flags = mode == Mode::Read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // FULLMUTEX serialises use of the connection, which lets more than one thread share it.
  if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    error = failure();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  // Catches a file that SQLite could open only for reading despite the read-write flags.
  if (mode != Mode::Read && sqlite3_db_readonly(db_, "main") == 1) {
    error = path + ": the file is read-only";
    return false;
  }
  // Reading the layout's version is the first read of the file: a file
  // that is no database fails here.
  if (mode == Mode::Read) {
    Statement version(db_, "SELECT version FROM padload_schema");
    if (!version.ok()) {
      // A file that is not a database fails with SQLite's own message; a database without
      // padload_schema is "not a padstation record".
      error = sqlite3_errcode(db_) == SQLITE_NOTADB ? failure() : path + ": not a padstation record";
      return false;
    }
    // An empty padload_schema is accepted.
    if (version.step() == SQLITE_ROW && version.integer(0) > kSchemaVersion) {
      error = newerSchemaText(path, static_cast<int>(version.integer(0)));
      return false;
    }
    return true;
  }
  // WAL: the station's rows commit without blocking a reader, and a
  // station killed mid-write leaves the last commit whole. FULL: a commit is
  // on the disk before the next box's row.
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", error)) return false;
  // Send skips migration, so it expects a layout that a Write open of the same file has already
  // brought up.
  return mode == Mode::Send || migrate(error);
}

bool SqliteRecord::migrate(std::string& error) {
  // IMMEDIATE takes the write lock at once, so two connections cannot both read the version and
  // migrate together.
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  int version = 0;
  {
    Statement tables(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'padload_schema'");
    if (!tables.ok() || tables.step() != SQLITE_ROW) {
      error = failure();
      exec("ROLLBACK", error);
      return false;
    }
    if (tables.integer(0) == 1) {
      Statement read(db_, "SELECT version FROM padload_schema");
      version = read.ok() && read.step() == SQLITE_ROW ? static_cast<int>(read.integer(0)) : 0;
    } else {
      Statement any(db_, "SELECT count(*) FROM sqlite_master");
      // Any other table in a file without padload_schema marks another database, which is left
      // untouched; a file with no tables at all is a new record.
      if (any.ok() && any.step() == SQLITE_ROW && any.integer(0) > 0) {
        std::string ignored;
        exec("ROLLBACK", ignored);
        error = path_ + ": a database, but not a padstation record";
        return false;
      }
    }
  }
  if (version > kSchemaVersion) {
    std::string ignored;
    exec("ROLLBACK", ignored);
    error = newerSchemaText(path_, version);
    return false;
  }
  // A new file starts at 0 and runs every step: the boxes table with its index, then pending,
  // ending at version 2.
  bool ok = version > 0 || exec("CREATE TABLE padload_schema (version INTEGER NOT NULL); "
                                "INSERT INTO padload_schema VALUES (0)",
                                error);
  for (const SchemaStep& step : schemaSteps()) {
    if (!ok || step.version <= version) continue;
    ok = exec(step.sqlite, error) &&
         exec("UPDATE padload_schema SET version = " + std::to_string(step.version), error);
  }
  if (ok && exec("COMMIT", error)) return true;
  std::string ignored;
  exec("ROLLBACK", ignored);
  return false;
}

bool SqliteRecord::insert(const BoxRow& row, bool pending, std::string& error) {
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  std::string marks;
  for (size_t i = 0; i < columns().size(); ++i) marks += i ? ", ?" : "?";
  bool ok = false;
  {
    // A row whose id is already in boxes is left unchanged, and the statement still succeeds.
    Statement statement(db_, "INSERT INTO boxes (" + columnList() + ") VALUES (" + marks + ") ON CONFLICT (row_id) DO NOTHING");
    int index = 1;
    for (const Column& c : columns()) statement.bind(index++, c.get(row));
    ok = statement.ok() && statement.step() == SQLITE_DONE;
  }
  // The pending entry commits with the row or not at all, so a committed row inserted with
  // `pending` is always listed for sending; an id that is already listed stays listed once.
  if (ok && pending) {
    Statement queued(db_, "INSERT INTO pending (row_id) VALUES (?) ON CONFLICT DO NOTHING");
    queued.bind(1, row.rowId);
    ok = queued.ok() && queued.step() == SQLITE_DONE;
  }
  if (!ok) error = failure();
  // exec() sets `error` when COMMIT fails.
  if (ok && exec("COMMIT", error)) return true;
  std::string ignored;
  exec("ROLLBACK", ignored);
  return false;
}

bool SqliteRecord::rows(const RecordFilter& filter, std::vector<BoxRow>& out, std::string& error) {
  std::vector<std::string> params;
  // SQLite's "?" is positional, so binding params in their order matches the numbering that
  // selectSql() used.
  const std::string sql = selectSql(filter, params, [](size_t) { return std::string("?"); });
  Statement statement(db_, sql);
  if (!statement.ok()) {
    error = failure();
    return false;
  }
  for (size_t i = 0; i < params.size(); ++i) statement.bind(static_cast<int>(i + 1), params[i]);
  out.clear();
  while (statement.step() == SQLITE_ROW) out.push_back(readRow(statement));
  // The loop also ends on a failed step, for example a file still busy after kBusyTimeoutMs. That
  // error stays the connection's last code, and the call fails even though `out` may hold some
  // rows.
  if (sqlite3_errcode(db_) != SQLITE_DONE && sqlite3_errcode(db_) != SQLITE_OK) {
    error = failure();
    return false;
  }
  orderRows(filter, out);
  return true;
}

bool SqliteRecord::pendingRows(size_t limit, std::vector<BoxRow>& out, std::string& error) {
  // Oldest first by seq, at most `limit` rows per batch; a limit of 0 gives none.
  Statement statement(db_, "SELECT " + columnList() +
                               " FROM boxes WHERE row_id IN (SELECT row_id FROM pending) ORDER BY seq LIMIT " +
                               std::to_string(limit));
  if (!statement.ok()) {
    error = failure();
    return false;
  }
  out.clear();
  while (statement.step() == SQLITE_ROW) out.push_back(readRow(statement));
  return true;
}

bool SqliteRecord::pendingCount(long long& count, std::string& error) {
  Statement statement(db_, "SELECT count(*) FROM pending");
  if (!statement.ok() || statement.step() != SQLITE_ROW) {
    error = failure();
    return false;
  }
  count = statement.integer(0);
  return true;
}

bool SqliteRecord::markSent(const std::vector<std::string>& rowIds, std::string& error) {
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  // An id that is not listed deletes nothing and still counts as success; after a failure the
  // remaining deletes are skipped.
  for (const std::string& id : rowIds) {
    Statement statement(db_, "DELETE FROM pending WHERE row_id = ?");
    statement.bind(1, id);
    ok = ok && statement.ok() && statement.step() == SQLITE_DONE;
  }
  if (!ok) error = failure();
  if (ok && exec("COMMIT", error)) return true;
  std::string ignored;
  exec("ROLLBACK", ignored);
  return false;
}

void SqliteRecord::limitPages(long long pages) {
  std::string ignored;
  exec("PRAGMA max_page_count = " + std::to_string(pages), ignored);
}

}  // namespace padstation::record
