#pragma once
#include <string>
#include <vector>

#include "core/station_output.h"
#include "platform/files/record_lock.h"
#include "record_query.h"

struct sqlite3;

namespace padstation::record {

// The station's record file: SQLite in WAL mode, one transaction per row,
// so that a station killed at any moment leaves every row it committed and
// no part of another. With a server the same file is the spool: a row that
// the server has not confirmed is also listed in `pending`.
class SqliteRecord : public RecordSource {
public:
  enum class Mode {
    Write,  // the station's: created where missing, migrated, locked
    Send,   // a second connection of the same station (its sender)
    Read,   // a reader's: must exist, read only, never migrated
  };

  SqliteRecord() = default;
  ~SqliteRecord() override;
  SqliteRecord(const SqliteRecord&) = delete;
  SqliteRecord& operator=(const SqliteRecord&) = delete;

  // False with a line naming the file and the reason: not a database, read
  // only, a newer layout, another station holding it.
  bool open(const std::string& path, Mode mode, std::string& error);
  // Commits the row (and, with `pending`, its place in the server's queue)
  // in one transaction. A row id already there is kept as it is.
  bool insert(const BoxRow& row, bool pending, std::string& error);
  bool rows(const RecordFilter& filter, std::vector<BoxRow>& out, std::string& error) override;

  // The spool: the oldest rows the server has not confirmed, their count,
  // and taking confirmed ones off the list.
  bool pendingRows(size_t limit, std::vector<BoxRow>& out, std::string& error);
  bool pendingCount(long long& count, std::string& error);
  bool markSent(const std::vector<std::string>& rowIds, std::string& error);

  // Tests: a file that cannot grow past `pages` pages (a full disk).
  void limitPages(long long pages);

private:
  bool exec(const std::string& sql, std::string& error);
  bool migrate(std::string& error);
  std::string failure() const;

  sqlite3* db_ = nullptr;
  std::string path_;
  padload::RecordLock lock_;  // the writer's PATH.lock
};

}  // namespace padstation::record
