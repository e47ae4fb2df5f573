// The station's record in its SQLite file: every field of a row as an
// independent reader (sqlite3) sees it, the files it refuses, the layout's
// versions, a full disk and a station killed mid-run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "record_output.h"
#include "record_query.h"
#include "record_rows.h"
#include "record_schema.h"
#include "record_sqlite.h"
#include "test_files.h"

namespace padstation::record {
namespace {

using padload::test::recordRow;
using padload::test::sqlite3Query;
using padload::test::TempDir;

std::unique_ptr<RecordOutput> openRecord(const std::string& file) {
  std::string error;
  auto output = RecordOutput::open({.record = file, .spool = file}, error);
  EXPECT_TRUE(output) << error;
  return output;
}

std::string openError(const std::string& file) {
  std::string error;
  auto output = RecordOutput::open({.record = file, .spool = file}, error);
  EXPECT_FALSE(output) << file;
  return error;
}

// Every column of every row as written, read back by sqlite3 itself.
TEST(RecordFile, EveryFieldReachesTheFile) {
  TempDir dir;
  const std::string file = dir.path("station.db");
  std::vector<BoxRow> rows;
  {
    auto output = openRecord(file);
    for (int box = 1; box <= 6; ++box) {
      rows.push_back(recordRow(box));
      output->recorded(rows.back());
    }
    output->ending(1000);
    EXPECT_EQ(output->exitStatus(), 0);
    EXPECT_TRUE(output->takeNotices().empty());
    EXPECT_EQ(output->summary(), std::vector<std::string>{"padstation: record " + file + ": 6 rows written"});
  }
  // One column at a time, so that a field's own '|' or newline cannot
  // shift another.
  for (const Column& column : columns()) {
    const std::string read = sqlite3Query(file, std::string("SELECT ") + column.name + " FROM boxes ORDER BY seq");
    std::string expected;
    for (const BoxRow& row : rows) expected += column.get(row) + '\n';
    EXPECT_EQ(read, expected) << column.name;
  }
  EXPECT_EQ(sqlite3Query(file, "PRAGMA journal_mode; SELECT version FROM padload_schema"),
            "wal\n" + std::to_string(kSchemaVersion) + "\n");

  // The readers' API: the last rows and those since a time, oldest first.
  std::vector<BoxRow> read;
  std::string error;
  ASSERT_TRUE(lastRows(file, 2, read, error)) << error;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].rowId, rows[4].rowId);
  EXPECT_EQ(read[1].boxWords, rows[5].boxWords);
  EXPECT_EQ(read[1].durationMs, rows[5].durationMs);
  ASSERT_TRUE(rowsSince(file, rows[3].endedUtc, read, error)) << error;
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].box, 4);
}

TEST(RecordFile, FiltersAndSummary) {
  TempDir dir;
  const std::string file = dir.path("station.db");
  {
    auto output = openRecord(file);
    for (int box = 1; box <= 10; ++box) output->recorded(recordRow(box, "bench-1", box % 2 ? "/dev/ttyUSB0" : "/dev/ttyUSB1"));
    output->recorded(recordRow(1, "bench-2"));
  }
  std::string error;
  auto source = openRecordSource(file, error);
  ASSERT_TRUE(source) << error;
  struct Case {
    RecordFilter filter;
    std::vector<int> boxes;
  };
  const auto filter = [](auto set) {
    RecordFilter f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {filter([](RecordFilter& f) { f.station = "bench-2"; }), {1}},
      {filter([](RecordFilter& f) { f.station = "bench-1", f.result = "failed"; }), {3, 6, 9}},
      {filter([](RecordFilter& f) { f.station = "bench-1", f.port = "/dev/ttyUSB1"; }), {2, 4, 6, 8, 10}},
      {filter([](RecordFilter& f) { f.image = "images/other.pad"; }), {5, 10}},
      // The operator's spelling of a time, with a space; until is exclusive.
      {filter([](RecordFilter& f) { f.since = "2026-12-13 11:00:04", f.until = "2026-12-13 11:00:07"; }), {4, 5, 6}},
  };
  for (const Case& c : cases) {
    std::vector<BoxRow> rows;
    ASSERT_TRUE(source->rows(c.filter, rows, error)) << error;
    std::vector<int> boxes;
    for (const BoxRow& row : rows) boxes.push_back(row.box);
    EXPECT_EQ(boxes, c.boxes) << c.filter.station << c.filter.result << c.filter.port << c.filter.image << c.filter.since;
  }

  std::vector<BoxRow> rows;
  ASSERT_TRUE(source->rows(filter([](RecordFilter& f) { f.station = "bench-1"; }), rows, error));
  const auto summary = summarize(rows);
  // main.pad: boxes 1-4, 6-9 (failed: 3, 6, 9); other.pad: 5, 10.
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[0].image, "images/main.pad");
  EXPECT_EQ(summary[0].result, "failed");
  EXPECT_EQ(summary[0].boxes, 3);
  EXPECT_DOUBLE_EQ(summary[0].medianSeconds, 10.822);  // box 6
  EXPECT_EQ(summary[1].result, "ok");
  EXPECT_DOUBLE_EQ(summary[1].medianSeconds, 10.548);  // box 4 of 1 2 4 7 8
  EXPECT_EQ(summary[2].result, "all");
  EXPECT_EQ(summary[2].boxes, 8);
  EXPECT_EQ(summary[2].ok, 5);
  EXPECT_EQ(summary[2].failed, 3);
  EXPECT_EQ(summary[4].image, "images/other.pad");
  EXPECT_EQ(summary[4].result, "all");
  EXPECT_EQ(summary[4].boxes, 2);
}

// What the station refuses at its start, each with a line naming the file
// and saying why; the file is left as it was.
TEST(RecordFile, RefusesFilesItCannotKeep) {
  TempDir dir;
  padload::test::writeFile(dir.path("text.db"), "time,port,result\nnot a database at all, but long enough to be read\n");
  sqlite3Query(dir.path("other.db"), "CREATE TABLE invoices (id INTEGER)");
  sqlite3Query(dir.path("newer.db"), "CREATE TABLE padload_schema (version INTEGER); INSERT INTO padload_schema VALUES (99)");
  { auto made = openRecord(dir.path("readonly.db")); }
  ASSERT_EQ(chmod(dir.path("readonly.db").c_str(), 0444), 0);
  struct Case {
    std::string file, words;
  } const cases[] = {
      {"text.db", "text.db: file is not a database"},
      {"other.db", "other.db: a database, but not a padstation record"},
      {"newer.db", "newer.db: the record's layout is version 99, newer than this station's " + std::to_string(kSchemaVersion)},
      {"readonly.db", "readonly.db: the file is read-only"},
  };
  for (const Case& c : cases) {
    const std::string error = openError(dir.path(c.file));
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
  }
  EXPECT_EQ(sqlite3Query(dir.path("newer.db"), "SELECT version FROM padload_schema"), "99\n");
  // A reader refuses the newer layout too.
  std::string error;
  EXPECT_FALSE(openRecordSource(dir.path("newer.db"), error));
  EXPECT_NE(error.find("version 99"), std::string::npos) << error;
}

// A file of the first layout, as an older station left it: migrated, its
// rows kept, and then written on.
TEST(RecordFile, MigratesAnOlderLayout) {
  TempDir dir;
  const std::string file = dir.path("old.db");
  const BoxRow old = recordRow(1);
  std::string values;
  for (const Column& c : columns()) values += (values.empty() ? "'" : ", '") + c.get(old) + "'";
  sqlite3Query(file, std::string(schemaSteps()[0].sqlite) +
                         "; CREATE TABLE padload_schema (version INTEGER NOT NULL); INSERT INTO padload_schema VALUES (1);"
                         " INSERT INTO boxes (" + columnList() + ") VALUES (" + values + ")");
  {
    auto output = openRecord(file);
    output->recorded(recordRow(2));
  }
  EXPECT_EQ(sqlite3Query(file, "SELECT version FROM padload_schema; SELECT box FROM boxes ORDER BY seq;"
                               " SELECT count(*) FROM pending"),
            std::to_string(kSchemaVersion) + "\n1\n2\n0\n");
}

// A second station on the same file is refused, naming the process that
// holds it; a reader is not.
TEST(RecordFile, SecondStationIsToldWhoHoldsTheFile) {
  TempDir dir;
  const std::string file = dir.path("station.db");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    SqliteRecord record;
    std::string error;
    const char state = record.open(file, SqliteRecord::Mode::Write, error) ? 'y' : 'n';
    (void)!write(ready[1], &state, 1);
    char byte;
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'y');
  const std::string error = openError(file);
  EXPECT_NE(error.find("in use by process " + std::to_string(holder)), std::string::npos) << error;
  std::vector<BoxRow> rows;
  std::string readError;
  EXPECT_TRUE(lastRows(file, 5, rows, readError)) << readError;
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(holder, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  // Once it has ended, the file is free.
  EXPECT_TRUE(openRecord(file));
}

// Runs `child` in a process of its own (the record's threads with it); its
// exit status.
template <typename Body>
pid_t inChild(Body child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

// A disk that fills mid-run: the row that does not fit is reported at once,
// naming the file and the box, the station's status is 1, and the rows
// before it stay whole. (A file size limit stands in for the full disk.)
TEST(RecordFile, FullDiskIsReportedAndEndsWithOne) {
  TempDir dir;
  const std::string file = dir.path("station.db");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = inChild([&] {
    close(pipeFds[0]);
    signal(SIGXFSZ, SIG_IGN);
    std::string error;
    auto output = RecordOutput::open({.record = file, .spool = file}, error);
    if (!output) return 3;
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::string> notices;
    for (int box = 1; box <= 200 && notices.empty(); ++box) {
      output->recorded(recordRow(box));
      output->settle(60000);
      notices = output->takeNotices();
    }
    output->ending(0);
    std::string report;
    for (const auto& line : notices) report += line + '\n';
    for (const auto& line : output->summary()) report += line + '\n';
    (void)!write(pipeFds[1], report.data(), report.size());
    return output->exitStatus();
  });
  close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << report;
  EXPECT_EQ(report.rfind(file + ": ", 0), 0u) << report;
  EXPECT_NE(report.find("was not written"), std::string::npos) << report;
  EXPECT_NE(report.find(" NOT written (see above)"), std::string::npos) << report;
  EXPECT_EQ(sqlite3Query(file, "PRAGMA integrity_check"), "ok\n");
  const int kept = std::stoi(sqlite3Query(file, "SELECT count(*) FROM boxes"));
  EXPECT_GT(kept, 0);
  EXPECT_EQ(sqlite3Query(file, "SELECT max(box) FROM boxes"), std::to_string(kept) + "\n");
}

// kill -9 in the middle of a run: every row committed before it is there
// and whole, and no part of a later one.
TEST(RecordFile, KillNineLeavesEveryCommittedRowWhole) {
  TempDir dir;
  const std::string file = dir.path("station.db");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  constexpr int kCommittedBeforeKill = 30;
  const pid_t pid = inChild([&] {
    close(pipeFds[0]);
    std::string error;
    auto output = RecordOutput::open({.record = file, .spool = file}, error);
    if (!output) return 3;
    for (int box = 1;; ++box) {
      output->recorded(recordRow(box));
      // Committed: tell the test; after the first ones, rows keep coming
      // without waiting, so that the kill falls among them.
      if (box <= kCommittedBeforeKill) {
        output->settle(60000);
        (void)!write(pipeFds[1], "x", 1);
      }
    }
  });
  close(pipeFds[1]);
  char byte;
  for (int i = 0; i < kCommittedBeforeKill; ++i) ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(pipeFds[0]);

  EXPECT_EQ(sqlite3Query(file, "PRAGMA integrity_check"), "ok\n");
  std::vector<BoxRow> rows;
  std::string error;
  ASSERT_TRUE(lastRows(file, 0, rows, error)) << error;
  ASSERT_GE(rows.size(), static_cast<size_t>(kCommittedBeforeKill));
  for (size_t i = 0; i < rows.size(); ++i) {
    const BoxRow expected = recordRow(static_cast<int>(i + 1));
    for (const Column& c : columns()) EXPECT_EQ(c.get(rows[i]), c.get(expected)) << "box " << i + 1 << ", " << c.name;
  }
  // The next start takes the file as it is.
  EXPECT_TRUE(openRecord(file));
}

}  // namespace
}  // namespace padstation::record
