#pragma once
// A PostgreSQL server of the test's own: a fresh cluster in a temporary
// directory, reached only through its socket there (no TCP), stopped and
// removed with the object. Never the system's cluster or service.
// initdb refuses to run as root: as root the cluster belongs to the
// `postgres` user and its programs run through runuser.

#include <string>
#include <vector>

namespace padload::test {

class PostgresServer {
public:
  // Makes the cluster and starts it; a failure fails the test (ok() false).
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return ok_; }
  // A connection string for `database` as the cluster's superuser.
  std::string connection(const std::string& database = "postgres") const;
  const std::string& socketDir() const { return dir_; }
  static constexpr const char* kUser = "padload";

  bool start();
  bool stop();
  // Runs SQL through psql (unaligned, tuples only); its output.
  std::string psql(const std::string& sql, const std::string& database = "postgres") const;
  // Appends lines to the cluster's pg_hba.conf before its own and reloads it.
  bool requireAuthentication(const std::vector<std::string>& hbaLines);

private:
  bool runAsOwner(const std::vector<std::string>& argv) const;

  std::string dir_;
  bool ok_ = false;
  bool running_ = false;
};

}  // namespace padload::test
