/*
 * Builds station rows for the record's tests and runs sqlite3 as an independent reader of the
 * station's file. recordRow derives every field from the box number, so each row differs from the
 * others. Every third box fails, and its texts carry quotes, commas and a newline. sqlite3Query
 * starts the sqlite3 program with the query and returns its stdout; an unsuccessful exit is
 * recorded as a test failure.
 */
#include "record_rows.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "process.h"

namespace padload::test {

// Every value is simple arithmetic on `box`. For box 7 the row id joins station, start, port and
// box with slashes. The bootloader is 24.2 because 7 is odd, the image is main.pad because 7 % 5
// is not 0, the size is 65543 and the duration is 10959 ms. The result is ok because 7 % 3 is 1.
padstation::BoxRow recordRow(int box, const std::string& station, const std::string& port) {
  padstation::BoxRow row;
  row.station = station;
  row.stationStart = "2026-12-13T09:00:00Z";
  row.port = port;
  row.rowId = station + '/' + row.stationStart + '/' + port + '/' + std::to_string(box);
  // Takes the port's last character, so "/dev/ttyUSB0" gives a device ending in "-0". The port
  // must not be empty.
  row.device = "/dev/serial/by-id/usb-adapter-" + port.substr(port.size() - 1);
  row.adapter = "0403:6001 A10K" + std::to_string(box % 7);
  row.box = box;
  char time[32];
  // Minutes come from box / 60 and seconds from box % 60, so box 75 gives minute 01, second 15.
  // Boxes 3600 apart get the same times.
  std::snprintf(time, sizeof time, "2026-12-13T10:%02d:%02dZ", (box / 60) % 60, box % 60);
  row.startedUtc = time;
  std::snprintf(time, sizeof time, "2026-12-13T11:%02d:%02dZ", (box / 60) % 60, box % 60);
  row.endedUtc = time;
  row.bootloader = box % 2 ? "24.2" : "12.1-B";
  row.updatedAs = box % 2 ? "" : "12.1";
  row.image = box % 5 ? "images/main.pad" : "images/other.pad";
  row.imageSize = 65536 + box;
  // 64 copies of one letter from 'a' to 'f', chosen by box % 6.
  row.imageSha256 = std::string(64, static_cast<char>('a' + box % 6));
  row.procedure = "Generation12Download";
  // Boxes 0, 3, 6 and so on fail, so the writers under test must quote these texts.
  const bool failed = box % 3 == 0;
  row.result = failed ? "failed" : "ok";
  row.catalogue = failed ? "13: WaitFor error  5368" : "";
  row.explanation = failed ? "padload: /dev/ttyUSB0: the line was hung up, \"device removed?\"" : "";
  row.boxWords = failed ? "ERROR: flash, sector 3\nSTOP" : "";
  row.durationMs = 10000 + box * 137;
  row.bytesSent = 65536 + box * 3;
  row.trace = "traces/box-" + std::to_string(box) + ".trace";
  row.toolVersion = "padload 3.1";
  return row;
}

std::string sqlite3Query(const std::string& file, const std::string& sql) {
  Process process({"/usr/bin/sqlite3", "-batch", file, sql});
  // Waits up to 60000 ms. A nonzero code adds a failure with sqlite3's stderr, but the output is
  // still returned.
  const int code = process.exitCode(60000);
  EXPECT_EQ(code, 0) << "sqlite3: " << sql << ": " << process.err;
  return process.out;
}

}  // namespace padload::test
