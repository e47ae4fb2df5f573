#pragma once
// Rows for the record's tests, every field filled and distinct per box, and
// sqlite3 as an independent reader of the station's file.

#include <string>

#include "core/station_output.h"

namespace padload::test {

// Box `box` of `station` on `port`; every third fails, with words that need
// quoting in CSV and SQL.
padstation::BoxRow recordRow(int box, const std::string& station = "bench-1", const std::string& port = "/dev/ttyUSB0");

// Runs SQL on FILE with the sqlite3 program; its output ('|' between
// columns).
std::string sqlite3Query(const std::string& file, const std::string& sql);

}  // namespace padload::test
