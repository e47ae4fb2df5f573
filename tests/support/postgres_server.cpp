/*
 * Builds a private PostgreSQL cluster. The constructor makes a temporary directory, gives it to
 * the postgres user when running as root, runs initdb with trust authentication and kUser as
 * superuser, then starts the server. Every server program runs through runAsOwner, which adds
 * runuser as root and waits within kCommandLimitMs. A non-zero exit adds a test failure. The
 * server listens only on a Unix socket in dir_, so connection strings use host=dir_.
 */
#include "postgres_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "process.h"
#include "test_files.h"

namespace padload::test {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";
// initdb takes about a second, a start or stop less; on a busy machine much
// more.
constexpr int kCommandLimitMs = 120000;

}  // namespace

bool PostgresServer::runAsOwner(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = argv;
  if (geteuid() == 0) command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  Process process(command);
  const int code = process.exitCode(kCommandLimitMs);
  // As root, index 4 skips the four runuser words so the message names the program itself.
  if (code != 0) ADD_FAILURE() << command[geteuid() == 0 ? 4 : 0] << " ended with " << code << ": " << process.err << process.out;
  return code == 0;
}

PostgresServer::PostgresServer() {
  char name[] = "/tmp/padload-pg.XXXXXX";
  if (!mkdtemp(name)) {
    ADD_FAILURE() << "no temporary directory for the server";
    return;
  }
  dir_ = name;
  if (geteuid() == 0) {
    const passwd* owner = getpwnam("postgres");
    if (!owner || chown(name, owner->pw_uid, owner->pw_gid) != 0) {
      ADD_FAILURE() << "the server's directory cannot be given to the postgres user";
      return;
    }
  }
  // ok_ is true only if both steps succeed; start() is skipped when initdb fails.
  ok_ = runAsOwner({kBin + "initdb", "-D", dir_ + "/data", "-A", "trust", "-U", kUser, "--no-sync"}) && start();
}

PostgresServer::~PostgresServer() {
  // Only a started server is stopped. Errors from removing the directory are ignored.
  if (running_) stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool PostgresServer::start() {
  // -w waits until the server accepts connections. An empty listen_addresses means no TCP socket;
  // -k puts the socket in dir_.
  running_ = runAsOwner({kBin + "pg_ctl", "-D", dir_ + "/data", "-o", "-k " + dir_ + " -c listen_addresses='' -c fsync=off",
                         "-l", dir_ + "/log", "-w", "start"});
  return running_;
}

bool PostgresServer::stop() {
  const bool stopped = runAsOwner({kBin + "pg_ctl", "-D", dir_ + "/data", "-w", "stop", "-m", "fast"});
  // A failed stop leaves running_ true, so the destructor tries again.
  if (stopped) running_ = false;
  return stopped;
}

std::string PostgresServer::connection(const std::string& database) const {
  return "host=" + dir_ + " user=" + kUser + " dbname=" + database;
}

std::string PostgresServer::psql(const std::string& sql, const std::string& database) const {
  Process process({kBin + "psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-U", kUser, "-d", database, "-c", sql});
  const int code = process.exitCode(kCommandLimitMs);
  // A failure is recorded, but the output is still returned.
  EXPECT_EQ(code, 0) << "psql: " << sql << ": " << process.err;
  return process.out;
}

// The lines go before the existing ones because pg_hba.conf uses the first line that matches. They
// therefore take precedence over the trust entries initdb wrote.
bool PostgresServer::requireAuthentication(const std::vector<std::string>& hbaLines) {
  const std::string hba = dir_ + "/data/pg_hba.conf";
  std::string text;
  for (const std::string& line : hbaLines) text += line + '\n';
  text += readFile(hba);
  writeFile(hba, text);
  return runAsOwner({kBin + "pg_ctl", "-D", dir_ + "/data", "reload"});
}

}  // namespace padload::test
