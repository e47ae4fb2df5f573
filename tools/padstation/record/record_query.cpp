/*
 * Builds the SELECTs that readers run and shapes what comes back. selectSql() turns a RecordFilter
 * into SQL with numbered values, and orderRows() puts the newest-first answer of a `last` query
 * back into time order. summarize() and rowsCsv() format the rows. openRecordSource() chooses the
 * server or the SQLite file from the form of SOURCE, and lastRows() and rowsSince() open the file
 * read only for each call.
 */
#include "record_query.h"

#include <algorithm>
#include <map>

#include "record_schema.h"
#include "record_server.h"
#include "record_sqlite.h"

namespace padstation::record {

std::string selectSql(const RecordFilter& filter, std::vector<std::string>& params,
                      std::string (*placeholder)(size_t)) {
  std::string where;
  // Each non-empty value is pushed first, so its placeholder number equals its place in `params`.
  // With station "A" and result "ok", SQLite gets " WHERE station = ? AND result = ?", the server
  // gets "$1" and "$2", and params is {"A", "ok"}.
  auto add = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    params.push_back(value);
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition) + placeholder(params.size());
  };
  // recordTime() of an empty text stays empty, so an unset since or until adds no condition.
  add(recordTime(filter.since), "ended_utc >= ");
  add(recordTime(filter.until), "ended_utc < ");
  add(filter.station, "station = ");
  add(filter.port, "port = ");
  add(filter.result, "result = ");
  add(filter.image, "image = ");
  std::string sql = "SELECT " + columnList() + " FROM boxes" + where;
  // LIMIT keeps the newest rows, and seq breaks ties between rows with the same end time.
  if (filter.last > 0) return sql + " ORDER BY ended_utc DESC, seq DESC LIMIT " + std::to_string(filter.last);
  return sql + " ORDER BY ended_utc, seq";
}

void orderRows(const RecordFilter& filter, std::vector<BoxRow>& rows) {
  // With last 3 over rows ending t1..t5, the query gives t5, t4, t3; reversing gives t3, t4, t5,
  // oldest first like every other answer.
  if (filter.last > 0) std::reverse(rows.begin(), rows.end());
}

std::vector<SummaryLine> summarize(const std::vector<BoxRow>& rows) {
  // Per image: the seconds of each result, and of all.
  std::map<std::string, std::map<std::string, std::vector<long long>>> groups;
  for (const BoxRow& row : rows) {
    groups[row.image][row.result].push_back(row.durationMs);
    // Every row also goes into its image's "all" group, so each group holds at least one duration
    // and the median below never reads an empty vector.
    groups[row.image]["all"].push_back(row.durationMs);
  }
  std::vector<SummaryLine> lines;
  for (auto& group : groups) {
    const std::string& image = group.first;
    auto& results = group.second;
    const auto& all = results["all"];
    const auto count = [&results](const char* result) {
      const auto found = results.find(result);
      return found == results.end() ? 0LL : static_cast<long long>(found->second.size());
    };
    for (auto& [result, ms] : results) {
      SummaryLine line{.image = image, .result = result, .boxes = static_cast<long long>(ms.size())};
      if (result == "all") {
        // Only the "all" line carries the per-result counts; a result that never occurs for the
        // image counts 0.
        line.ok = count("ok"), line.failed = count("failed"), line.interrupted = count("interrupted");
      }
      std::sort(ms.begin(), ms.end());
      const size_t n = ms.size();
      // An even count takes the mean of the two middle values: sorted 1000, 2000, 3000, 5000 ms
      // give 2500 ms, so 2.5 s; three values take the middle one.
      const double median = n % 2 ? static_cast<double>(ms[n / 2]) : (ms[n / 2 - 1] + ms[n / 2]) / 2.0;
      line.medianSeconds = median / 1000.0;
      lines.push_back(line);
    }
    (void)all;
  }
  // "all" last within each image.
  std::stable_sort(lines.begin(), lines.end(), [](const SummaryLine& a, const SummaryLine& b) {
    return a.image != b.image ? a.image < b.image : (a.result == "all") < (b.result == "all");
  });
  return lines;
}

std::string rowsCsv(const std::vector<BoxRow>& rows) {
  std::string out;
  for (const Column& c : columns()) out += (out.empty() ? "" : ",") + std::string(c.name);
  out += '\n';
  for (const BoxRow& row : rows) {
    std::string line;
    for (const Column& c : columns()) line += (line.empty() ? "" : ",") + csvField(c.get(row));
    out += line + '\n';
  }
  return out;
}

bool isServerSource(const std::string& source) {
  if (source.rfind("postgresql://", 0) == 0 || source.rfind("postgres://", 0) == 0) return true;
  // A key=value string: its first word names a key.
  const size_t eq = source.find('=');
  // A '/' or a blank before the first '=' marks a path: "host=db dbname=x" is a server, while
  // "/data/a=b.db" and "my file=x" are files, and so is any text without '='.
  return eq != std::string::npos && eq > 0 && source.find('/') > eq &&
         source.find_first_of(" \t") > eq;
}

std::unique_ptr<RecordSource> openRecordSource(const std::string& source, std::string& error) {
  if (isServerSource(source)) {
    auto server = std::make_unique<ServerRecord>(source, ServerRecord::Mode::Read);
    if (!server->connect(error)) return nullptr;
    return server;
  }
  auto file = std::make_unique<SqliteRecord>();
  if (!file->open(source, SqliteRecord::Mode::Read, error)) return nullptr;
  return file;
}

bool lastRows(const std::string& file, size_t count, std::vector<BoxRow>& out, std::string& error) {
  SqliteRecord record;
  RecordFilter filter;
  filter.last = count;
  // Each call opens its own read-only connection and closes it on return.
  return record.open(file, SqliteRecord::Mode::Read, error) && record.rows(filter, out, error);
}

bool rowsSince(const std::string& file, const std::string& sinceUtc, std::vector<BoxRow>& out, std::string& error) {
  SqliteRecord record;
  RecordFilter filter;
  filter.since = sinceUtc;
  return record.open(file, SqliteRecord::Mode::Read, error) && record.rows(filter, out, error);
}

}  // namespace padstation::record
