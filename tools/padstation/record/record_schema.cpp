/*
 * Describes the `boxes` table once and derives everything else from it. columns() pairs each
 * column name and its two database types with accessors that turn a BoxRow field to and from text.
 * columnList() and schemaSteps() build SQL from that list, and the small helpers format version
 * refusals, filter times and row ids. Every reader and writer indexes values by the order of
 * columns(), so that order is the layout.
 */
#include "record_schema.h"

#include <cstdio>
#include <cmath>
#include <cstdlib>

namespace padstation::record {

namespace {

// The accessors are instantiated per field through a member pointer, so each Column holds plain
// function pointers.
template <std::string BoxRow::*field>
std::string text(const BoxRow& row) {
  return row.*field;
}
template <std::string BoxRow::*field>
void setText(BoxRow& row, const std::string& value) {
  row.*field = value;
}
template <typename T, T BoxRow::*field>
std::string number(const BoxRow& row) {
  return std::to_string(row.*field);
}
template <typename T, T BoxRow::*field>
void setNumber(BoxRow& row, const std::string& value) {
  // strtoll gives 0 for text that is not a number; for `box` the value is then narrowed to int.
  row.*field = static_cast<T>(std::strtoll(value.c_str(), nullptr, 10));
}
// The record keeps seconds with their milliseconds; the row, milliseconds.
std::string seconds(const BoxRow& row) {
  char out[32];
  // 1234 ms becomes "1.234" and 1500 ms becomes "1.500".
  std::snprintf(out, sizeof out, "%.3f", static_cast<double>(row.durationMs) / 1000.0);
  return out;
}
void setSeconds(BoxRow& row, const std::string& value) {
  // Rounds to the nearest millisecond: "2.5" gives 2500 and "1.2345" gives 1235.
  row.durationMs = std::llround(std::strtod(value.c_str(), nullptr) * 1000.0);
}

#define PADSTATION_TEXT(name, field) {name, "TEXT NOT NULL DEFAULT ''", "text NOT NULL DEFAULT ''", text<&BoxRow::field>, setText<&BoxRow::field>}

}  // namespace

const std::vector<Column>& columns() {
  // Built once, on the first call. Version 1's CREATE TABLE is made from this list, so a column
  // added here reaches only new records; an existing record needs a later SchemaStep that adds the
  // column.
  static const std::vector<Column> table = {
      {"row_id", "TEXT NOT NULL UNIQUE", "text NOT NULL UNIQUE", text<&BoxRow::rowId>, setText<&BoxRow::rowId>},
      PADSTATION_TEXT("station", station),
      PADSTATION_TEXT("station_start", stationStart),
      PADSTATION_TEXT("port", port),
      PADSTATION_TEXT("device", device),
      PADSTATION_TEXT("adapter", adapter),
      {"box", "INTEGER NOT NULL", "integer NOT NULL", number<int, &BoxRow::box>, setNumber<int, &BoxRow::box>},
      PADSTATION_TEXT("started_utc", startedUtc),
      PADSTATION_TEXT("ended_utc", endedUtc),
      PADSTATION_TEXT("bootloader", bootloader),
      PADSTATION_TEXT("updated_as", updatedAs),
      PADSTATION_TEXT("image", image),
      {"image_size", "INTEGER NOT NULL", "bigint NOT NULL", number<long long, &BoxRow::imageSize>,
       setNumber<long long, &BoxRow::imageSize>},
      PADSTATION_TEXT("image_sha256", imageSha256),
      PADSTATION_TEXT("procedure", procedure),
      PADSTATION_TEXT("result", result),
      PADSTATION_TEXT("catalogue", catalogue),
      PADSTATION_TEXT("explanation", explanation),
      PADSTATION_TEXT("box_words", boxWords),
      {"seconds", "REAL NOT NULL", "double precision NOT NULL", seconds, setSeconds},
      {"bytes_sent", "INTEGER NOT NULL", "bigint NOT NULL", number<long long, &BoxRow::bytesSent>,
       setNumber<long long, &BoxRow::bytesSent>},
      PADSTATION_TEXT("trace", trace),
      PADSTATION_TEXT("tool_version", toolVersion),
  };
  return table;
}

#undef PADSTATION_TEXT

std::string columnList() {
  std::string list;
  for (const Column& c : columns()) list += (list.empty() ? "" : ", ") + std::string(c.name);
  return list;
}

const std::vector<SchemaStep>& schemaSteps() {
  // Version 1: the rows. Version 2: the spool's list of rows the server
  // has not confirmed (the station's file only), and the server's index for
  // one station's rows.
  static const std::vector<SchemaStep> steps = [] {
    std::string sqlite = "CREATE TABLE boxes (seq INTEGER PRIMARY KEY";
    std::string server = "CREATE TABLE IF NOT EXISTS boxes (seq bigserial PRIMARY KEY";
    for (const Column& c : columns()) {
      sqlite += std::string(", ") + c.name + ' ' + c.sqliteType;
      server += std::string(", ") + c.name + ' ' + c.serverType;
    }
    sqlite += "); CREATE INDEX boxes_ended ON boxes (ended_utc)";
    server += "); CREATE INDEX IF NOT EXISTS boxes_ended ON boxes (ended_utc)";
    // Function-level statics keep these strings alive for the whole program, so the c_str()
    // pointers stored in the steps stay valid.
    static const std::string v1Sqlite = sqlite, v1Server = server;
    return std::vector<SchemaStep>{
        {1, v1Sqlite.c_str(), v1Server.c_str()},
        {2, "CREATE TABLE pending (row_id TEXT PRIMARY KEY)",
         "CREATE INDEX IF NOT EXISTS boxes_station ON boxes (station, ended_utc)"},
    };
  }();
  return steps;
}

std::string newerSchemaText(const std::string& where, int version) {
  return where + ": the record's layout is version " + std::to_string(version) + ", newer than this station's " +
         std::to_string(kSchemaVersion) + ": record with the newer padstation, or give this one another record";
}

std::string recordTime(const std::string& text) {
  std::string out = text;
  // Only a space at index 10, right after a ten-character date, becomes 'T'; shorter texts and
  // other layouts pass through unchanged.
  if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
  return out;
}

std::string rowIdOf(const BoxRow& row) {
  // Station "s1", start "t0", port "p2" and box 7 give "s1/t0/p2/7".
  return row.station + '/' + row.stationStart + '/' + row.port + '/' + std::to_string(row.box);
}

}  // namespace padstation::record
