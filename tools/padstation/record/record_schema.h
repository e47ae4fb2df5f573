#pragma once
#include <string>
#include <vector>

#include "core/station_output.h"

namespace padstation::record {

// The record's layout, the same in the station's SQLite file and on the
// line's server: one table `boxes` with a row per box and one table
// `padload_schema` holding the layout's version. A station migrates an older
// record to its own version and refuses a newer one.
constexpr int kSchemaVersion = 2;

// One column of `boxes`: its name, its type in each database, and how a
// row's field reads and writes it as text (both databases take and give
// every value as text; the column's type makes a number of it).
struct Column {
  const char* name;
  const char* sqliteType;
  const char* serverType;
  std::string (*get)(const BoxRow& row);
  void (*set)(BoxRow& row, const std::string& value);
};
const std::vector<Column>& columns();
// "row_id, station, ..." in the table's order.
std::string columnList();

// What one version adds, for each database (statements separated by ';').
struct SchemaStep {
  int version;
  const char* sqlite;
  const char* server;
};
const std::vector<SchemaStep>& schemaSteps();

// The line that refuses a record newer than this station.
std::string newerSchemaText(const std::string& where, int version);

// The time text a --since/--until gives, as the record's times are written
// (ISO 8601, UTC, "T" between date and time): "2026-12-13 15:04" becomes
// "2026-12-13T15:04".
std::string recordTime(const std::string& text);

// The row id of a row without one: station, start, port and box.
std::string rowIdOf(const BoxRow& row);

}  // namespace padstation::record

namespace padstation::record {

// The SELECT of the rows a filter lets through, its values in `params`;
// `placeholder(n)` spells the n-th value's place (from 1) in the database's
// dialect. With `last` the newest rows come first: orderRows() turns them.
std::string selectSql(const struct RecordFilter& filter, std::vector<std::string>& params,
                      std::string (*placeholder)(size_t));
void orderRows(const struct RecordFilter& filter, std::vector<BoxRow>& rows);

}  // namespace padstation::record
