// The record on the line's PostgreSQL server (one of the test's own, read
// back with psql): every row once, whatever happens to the server, the
// network or the station between a row's commit to the spool and its
// arrival; the server's layout; what the station says about bad addresses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "postgres_server.h"
#include "record_output.h"
#include "record_query.h"
#include "record_rows.h"
#include "record_schema.h"
#include "record_server.h"
#include "test_files.h"

namespace padstation::record {
namespace {

using padload::test::PostgresServer;
using padload::test::recordRow;
using padload::test::sqlite3Query;
using padload::test::TempDir;

// Generous: a busy machine; a wait that ends early ends the test's wait only.
constexpr unsigned kSettleMs = 60000;

class RecordServer : public ::testing::Test {
protected:
  std::unique_ptr<RecordOutput> open(const std::string& spool, const std::string& server = "") {
    std::string error;
    auto output = RecordOutput::open(
        {.record = server.empty() ? pg.connection() : server, .spool = dir.path(spool), .retryFirstMs = 50, .retryMostMs = 400},
        error);
    EXPECT_TRUE(output) << error;
    return output;
  }
  std::string count(const std::string& where = "") {
    return pg.psql("SELECT count(*), count(DISTINCT row_id) FROM boxes" + where);
  }

  TempDir dir;
  PostgresServer pg;
};

RecordSettings settingsFor(const std::string& server, const std::string& spool) {
  return {.record = server, .spool = spool, .retryFirstMs = 50, .retryMostMs = 400};
}

// Every field as psql reads it, and the spool's copy with nothing pending.
TEST_F(RecordServer, EveryFieldReachesTheServer) {
  ASSERT_TRUE(pg.ok());
  std::vector<BoxRow> rows;
  {
    auto output = open("spool.db");
    for (int box = 1; box <= 6; ++box) {
      rows.push_back(recordRow(box));
      output->recorded(rows.back());
    }
    ASSERT_TRUE(output->settle(kSettleMs));
    output->ending(1000);
    EXPECT_EQ(output->exitStatus(), 0);
    EXPECT_TRUE(output->takeNotices().empty());
  }
  for (const Column& column : columns()) {
    // Unaligned output puts a field's own newline in as it is.
    const std::string read = pg.psql(std::string("SELECT ") + column.name + " FROM boxes ORDER BY seq");
    std::string expected;
    for (const BoxRow& row : rows) expected += column.get(row) + '\n';
    if (std::string(column.name) == "seconds") {
      // double precision drops trailing zeros.
      expected.clear();
      for (const BoxRow& row : rows) expected += std::to_string(row.durationMs / 1000) + '.' +
                                                 std::to_string(row.durationMs % 1000).insert(0, 3 - std::to_string(row.durationMs % 1000).size(), '0') + '\n';
      std::string trimmed;
      for (size_t start = 0, end; (end = expected.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string value = expected.substr(start, end - start);
        while (value.back() == '0') value.pop_back();
        if (value.back() == '.') value.pop_back();
        trimmed += value + '\n';
      }
      expected = trimmed;
    }
    EXPECT_EQ(read, expected) << column.name;
  }
  EXPECT_EQ(pg.psql("SELECT version FROM padload_schema"), std::to_string(kSchemaVersion) + "\n");
  EXPECT_EQ(sqlite3Query(dir.path("spool.db"), "SELECT count(*) FROM boxes; SELECT count(*) FROM pending"), "6\n0\n");
  // Read back through the record's reader, as padtool does.
  std::string error;
  auto source = openRecordSource(pg.connection(), error);
  ASSERT_TRUE(source) << error;
  std::vector<BoxRow> read;
  RecordFilter failed;
  failed.result = "failed";
  ASSERT_TRUE(source->rows(failed, read, error)) << error;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].boxWords, rows[5].boxWords);
}

// The server stops in the middle of a run and comes back: the rows of the
// gap wait in the spool, the station says so once, and every row arrives
// once.
TEST_F(RecordServer, ServerGoneMidRunLosesNothingAndDoublesNothing) {
  ASSERT_TRUE(pg.ok());
  auto output = open("spool.db");
  for (int box = 1; box <= 3; ++box) output->recorded(recordRow(box));
  ASSERT_TRUE(output->settle(kSettleMs));
  ASSERT_TRUE(pg.stop());
  for (int box = 4; box <= 8; ++box) output->recorded(recordRow(box));
  ASSERT_TRUE(output->settle(kSettleMs, true));
  const auto waiting = output->summary();
  ASSERT_TRUE(pg.start());
  for (int box = 9; box <= 10; ++box) output->recorded(recordRow(box));
  ASSERT_TRUE(output->settle(kSettleMs));
  output->ending(1000);
  EXPECT_EQ(count(), "10|10\n");
  EXPECT_EQ(sqlite3Query(dir.path("spool.db"), "SELECT count(*) FROM pending"), "0\n");
  // Whether the sender met the stopped server depends on the machine's
  // pace; when it did, it said so once, and that it came back.
  const auto notices = output->takeNotices();
  ASSERT_LE(notices.size(), 2u);
  if (!notices.empty()) {
    EXPECT_NE(notices[0].find("the server " + pg.connection() + ": "), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("the rows wait in " + dir.path("spool.db")), std::string::npos) << notices[0];
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[1].find("is reached again"), std::string::npos) << notices[1];
  }
  EXPECT_EQ(output->summary().back(), "padstation: record on the server " + pg.connection() + ": 10 rows sent");
  (void)waiting;
}

// Two stations write at once, each from its own spool: every row arrives,
// none twice; and rows sent again (a station that ended between the
// server's confirmation and crossing them off) are kept once.
TEST_F(RecordServer, TwoStationsAndRowsSentAgainArriveOnce) {
  ASSERT_TRUE(pg.ok());
  {
    auto first = open("first.db");
    auto second = open("second.db");
    std::thread a([&] {
      for (int box = 1; box <= 40; ++box) first->recorded(recordRow(box, "bench-1"));
    });
    std::thread b([&] {
      for (int box = 1; box <= 40; ++box) second->recorded(recordRow(box, "bench-2"));
    });
    a.join();
    b.join();
    ASSERT_TRUE(first->settle(kSettleMs));
    ASSERT_TRUE(second->settle(kSettleMs));
  }
  EXPECT_EQ(count(), "80|80\n");
  EXPECT_EQ(pg.psql("SELECT station, count(*) FROM boxes GROUP BY station ORDER BY station"), "bench-1|40\nbench-2|40\n");
  sqlite3Query(dir.path("first.db"), "INSERT INTO pending SELECT row_id FROM boxes");
  {
    auto again = open("first.db");
    ASSERT_TRUE(again->settle(kSettleMs));
  }
  EXPECT_EQ(count(), "80|80\n");
  EXPECT_EQ(sqlite3Query(dir.path("first.db"), "SELECT count(*) FROM pending"), "0\n");
}

// A station killed (-9) while rows wait for a stopped server: the next
// start sends them.
TEST_F(RecordServer, RowsWaitingAtAKillAreSentByTheNextStart) {
  ASSERT_TRUE(pg.ok());
  // The table exists first, so that the rows' absence below is theirs.
  { open("spool.db")->settle(kSettleMs); }
  ASSERT_TRUE(pg.stop());
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string spool = dir.path("spool.db");
  const std::string server = pg.connection();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string error;
    auto output = RecordOutput::open(settingsFor(server, spool), error);
    if (!output) _exit(3);
    for (int box = 1; box <= 12; ++box) output->recorded(recordRow(box));
    output->settle(kSettleMs, true);
    (void)!write(pipeFds[1], "x", 1);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  char byte;
  ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
  close(pipeFds[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(sqlite3Query(spool, "SELECT count(*) FROM pending"), "12\n");
  ASSERT_TRUE(pg.start());
  EXPECT_EQ(count(), "0|0\n");
  {
    auto next = open("spool.db");
    EXPECT_EQ(next->summary().back(), "padstation: record " + spool + ": 12 rows wait for the server; the next start sends them");
    ASSERT_TRUE(next->settle(kSettleMs));
  }
  EXPECT_EQ(count(), "12|12\n");
}

// The server's layout: an older table is migrated, a newer one refused
// with the rows kept in the spool.
TEST_F(RecordServer, ServerLayoutMigratedOrRefused) {
  ASSERT_TRUE(pg.ok());
  pg.psql(std::string(schemaSteps()[0].server) +
          "; CREATE TABLE padload_schema (version integer NOT NULL); INSERT INTO padload_schema VALUES (1)");
  {
    auto output = open("spool.db");
    output->recorded(recordRow(1));
    ASSERT_TRUE(output->settle(kSettleMs));
  }
  EXPECT_EQ(pg.psql("SELECT version FROM padload_schema; SELECT count(*) FROM pg_indexes WHERE indexname = 'boxes_station'"),
            std::to_string(kSchemaVersion) + "\n1\n");
  pg.psql("UPDATE padload_schema SET version = 99");
  ServerRecord server(pg.connection());
  std::string error;
  EXPECT_FALSE(server.connect(error));
  EXPECT_NE(error.find("the server " + pg.connection() + ": the record's layout is version 99"), std::string::npos) << error;
  EXPECT_FALSE(openRecordSource(pg.connection(), error));
  EXPECT_NE(error.find("version 99"), std::string::npos) << error;
}

// Bad addresses: a password in the address is refused at the start (it
// would show in the process list); a wrong host, port, password or
// database names the server and libpq's reason, and the rows go into the
// spool all the same.
TEST_F(RecordServer, BadAddressesAreNamedAndRowsStayInTheSpool) {
  ASSERT_TRUE(pg.ok());
  for (const std::string& withPassword : {std::string("postgresql://padload:secret@localhost/postgres"),
                                          pg.connection() + " password=secret"}) {
    std::string error;
    EXPECT_FALSE(RecordOutput::open(settingsFor(withPassword, dir.path("never.db")), error));
    EXPECT_NE(error.find("carries a password"), std::string::npos) << error;
    EXPECT_NE(error.find("PGPASSFILE"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(RecordOutput::open(settingsFor("postgresql://[::1/postgres", dir.path("never.db")), error));
  EXPECT_EQ(error.rfind("postgresql://[::1/postgres: not a PostgreSQL connection string: ", 0), 0u) << error;
  EXPECT_FALSE(std::filesystem::exists(dir.path("never.db")));

  pg.psql("CREATE ROLE guarded LOGIN PASSWORD 'right'");
  ASSERT_TRUE(pg.requireAuthentication({"local all guarded scram-sha-256"}));
  padload::test::writeFile(dir.path("pgpass"), "*:*:*:guarded:wrong\n");
  chmod(dir.path("pgpass").c_str(), 0600);
  setenv("PGPASSFILE", dir.path("pgpass").c_str(), 1);
  struct Case {
    std::string server, reason;
  } const cases[] = {
      {"host=" + dir.path("nowhere") + " user=padload dbname=postgres", "No such file or directory"},
      {pg.connection() + " port=1", "No such file or directory"},
      {"host=" + pg.socketDir() + " user=guarded dbname=postgres", "password authentication failed for user \"guarded\""},
      {pg.connection("nosuch"), "database \"nosuch\" does not exist"},
  };
  for (const Case& c : cases) {
    ServerRecord server(c.server);
    std::string error;
    EXPECT_FALSE(server.connect(error)) << c.server;
    EXPECT_EQ(error.rfind("the server " + c.server + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  {
    auto output = open("spool.db", cases[3].server);
    output->recorded(recordRow(1));
    ASSERT_TRUE(output->settle(kSettleMs, true));
    output->ending(0);
    EXPECT_EQ(output->exitStatus(), 0);
    EXPECT_EQ(output->summary().back(),
              "padstation: record " + dir.path("spool.db") + ": 1 row waits for the server; the next start sends them");
  }
  unsetenv("PGPASSFILE");
  EXPECT_EQ(sqlite3Query(dir.path("spool.db"), "SELECT count(*) FROM boxes; SELECT count(*) FROM pending"), "1\n1\n");
}

}  // namespace
}  // namespace padstation::record
