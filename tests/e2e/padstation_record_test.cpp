// padstation's record end to end: four ports of boxsims, one box failing,
// every box a row in the station's SQLite file and on a PostgreSQL server of
// the test's own, each read back independently (sqlite3, psql, sha256sum)
// and through padtool record; and what the station and padtool refuse.

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "boxsim_link.h"
#include "e2e_paths.h"
#include "pad_images.h"
#include "postgres_server.h"
#include "process.h"
#include "record_rows.h"
#include "test_files.h"

namespace padload::test {
namespace {

std::vector<uint8_t> sampleImage() {
  const std::vector<uint32_t> sections = {3000, 9000};
  return makePad(makeSectionedPayload(0x180002, sections, 5), 5, 0x10, 0x180002);
}

constexpr int kLimitMs = 120000;

// What `argv` printed on standard output (it must end with `status`).
std::string run(const std::vector<std::string>& argv, int status = 0) {
  Process process(argv);
  EXPECT_EQ(process.exitCode(kLimitMs), status) << argv[0] << ' ' << argv[1] << ": " << process.err;
  return process.out + process.err;
}

TEST(PadstationRecord, FourPortsOneFailingEveryRowInTheFileAndOnTheServer) {
  PostgresServer pg;
  ASSERT_TRUE(pg.ok());
  TempDir dir;
  const std::string image = dir.path("image.pad");
  writeFile(image, sampleImage());
  const std::vector<std::string> names = {"tty-a", "tty-b", "tty-c", "tty-d"};
  std::vector<Process> boxes;
  for (const std::string& name : names) {
    std::vector<std::string> extra = {"--boxes", "2"};
    if (name == "tty-d") extra = {"--boxes", "1", "--error-instead-of", "finished"};
    boxes.push_back(startBoxOnLink(dir, name, extra, kLimitMs));
  }
  const std::string spool = dir.path("spool.db");
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir.path(""), kPadstation, "--update", kUpdate,
                                   "--boxes", "2", "--stop-on-failure", "--station", "line-1", "--csv",
                                   dir.path("log.csv"), "--record", pg.connection(), "--spool", spool, image};
  for (const std::string& name : names) argv.push_back(dir.path(name));
  Process station(argv);
  EXPECT_EQ(station.exitCode(kLimitMs), 1) << station.out << station.err;
  for (Process& box : boxes) box.exitCode(kLimitMs);
  EXPECT_NE(station.out.find("padstation: record " + spool + ": 7 rows written\n"), std::string::npos) << station.out;
  EXPECT_NE(station.out.find("padstation: record on the server " + pg.connection() + ": 7 rows sent\n"), std::string::npos)
      << station.out;

  // The file, read by sqlite3.
  EXPECT_EQ(sqlite3Query(spool, "SELECT count(*), count(DISTINCT row_id) FROM boxes; SELECT count(*) FROM pending"),
            "7|7\n0\n");
  EXPECT_EQ(sqlite3Query(spool, "SELECT port, box, result FROM boxes WHERE result <> 'ok'"), dir.path("tty-d") + "|1|failed\n");
  EXPECT_EQ(sqlite3Query(spool, "SELECT catalogue, explanation, box_words FROM boxes WHERE result = 'failed'"),
            "13: WaitFor error  536870919|padload: the box reported an error|ERROR: flash programming failed\n");
  const std::string sha = run({"/usr/bin/sha256sum", image}).substr(0, 64);
  const std::string size = std::to_string(readFileBytes(image).size());
  // Every row: the station, the image as it was sent, the bootloader, an
  // ISO 8601 UTC time, bytes sent for an ok box, the tool's version.
  EXPECT_EQ(sqlite3Query(spool, "SELECT count(*) FROM boxes WHERE station = 'line-1' AND image = '" + image +
                                    "' AND image_size = " + size + " AND image_sha256 = '" + sha +
                                    "' AND bootloader = '24.2' AND started_utc GLOB '2[0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]T*Z'"
                                    " AND ended_utc >= started_utc AND tool_version <> '' AND seconds > 0"
                                    " AND row_id LIKE 'line-1/%' AND (result = 'failed' OR bytes_sent >= " + size + ")"),
            "7\n");

  // The server, read by psql: the same rows.
  const std::string columns = "row_id, station, station_start, port, device, box, started_utc, ended_utc, bootloader, "
                              "image, image_size, image_sha256, procedure, result, catalogue, explanation, box_words, "
                              "bytes_sent, trace, tool_version";
  EXPECT_EQ(pg.psql("SELECT " + columns + " FROM boxes ORDER BY row_id"),
            sqlite3Query(spool, "SELECT " + columns + " FROM boxes ORDER BY row_id"));

  // padtool reads both.
  for (const std::string& source : {spool, pg.connection()}) {
    const std::string failed = run({kPadtool, "record", source, "--result", "failed"});
    EXPECT_NE(failed.find(dir.path("tty-d")), std::string::npos) << failed;
    EXPECT_NE(failed.find("    13: WaitFor error  536870919 | padload: the box reported an error | box: ERROR: flash "
                          "programming failed\n1 rows\n"),
              std::string::npos)
        << failed;
    const std::string summary = run({kPadtool, "record", source, "--station", "line-1", "--summary"});
    EXPECT_NE(summary.find(image), std::string::npos) << summary;
    EXPECT_NE(summary.find(" all              7      6      1           0 "), std::string::npos) << summary;
    const std::string csv = run({kPadtool, "record", source, "--csv", "-"});
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 8) << csv;
    EXPECT_TRUE(csv.starts_with("row_id,station,station_start,port,")) << csv;
  }
}

// What cannot be a record is refused at start, by the station (status 2,
// before any box, no log left behind) and by padtool (status 1), each with
// the reason.
TEST(PadstationRecord, RecordsThatCannotBeUsedAreRefused) {
  TempDir dir;
  writeFile(dir.path("text.db"), "time,port,result\nthis is a CSV log, not a database, but long enough\n");
  writeFile(dir.path("image.pad"), sampleImage());
  const struct {
    std::string record, words;
  } cases[] = {
      {dir.path("text.db"), dir.path("text.db") + ": file is not a database"},
      {"postgresql://station:secret@db.line/line", "carries a password"},
      {dir.path("missing/record.db"), dir.path("missing/record.db") + ": "},
  };
  for (const auto& c : cases) {
    const std::string station = run({"/usr/bin/env", "-C", dir.path(""), kPadstation, "--update", kUpdate, "--record",
                                     c.record, dir.path("image.pad"), dir.path("tty-none")},
                                    2);
    EXPECT_EQ(station.rfind("padstation: ", 0), 0u) << station;
    EXPECT_NE(station.find(c.words), std::string::npos) << station;
    // A refused start leaves no empty log behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
      EXPECT_NE(entry.path().extension(), ".csv") << entry.path();
    const std::string padtool = run({kPadtool, "record", c.record}, 1);
    EXPECT_EQ(padtool.rfind("padtool: ", 0), 0u) << padtool;
    EXPECT_NE(padtool.find(c.words), std::string::npos) << padtool;
  }
}

}  // namespace
}  // namespace padload::test
