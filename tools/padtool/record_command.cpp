/*
 * Runs the record subcommand: it parses a record source and filters, opens the source, reads the
 * filtered BoxRows, then writes CSV, a per-image summary or a row table. Exit code 2 means bad
 * arguments, 1 a failure to open or read the source or to write the CSV, and 0 anything else. A
 * CSV sent to "-" takes the place of the printed output.
 */
#include "record_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/record_query.h"

namespace padtool {

namespace {

using padstation::BoxRow;
using padstation::record::RecordFilter;

struct RecordArgs {
  std::string source;
  RecordFilter filter;
  bool summary = false;
  std::string csv;
};

// Arguments start at index 2; exactly one non-option argument is the source, and a second one
// fails. Every option but --summary takes the next argument as its value, and parsing fails when
// it is missing.
bool parseRecordArgs(int argc, char** argv, RecordArgs& args) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--summary") {
      args.summary = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      if (!args.source.empty()) return false;
      args.source = arg;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    // Unknown options and --last get a null slot; --last is handled before the null check rejects
    // the rest.
    std::string* slot = arg == "--since" ? &args.filter.since
                        : arg == "--until" ? &args.filter.until
                        : arg == "--station" ? &args.filter.station
                        : arg == "--port" ? &args.filter.port
                        : arg == "--result" ? &args.filter.result
                        : arg == "--image" ? &args.filter.image
                        : arg == "--csv" ? &args.csv
                                         : nullptr;
    if (arg == "--last") {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      // Only a whole positive number passes: "10" is taken, while "0", "3x" and an empty value are
      // refused.
      if (value.empty() || *end != '\0' || n < 1) return false;
      args.filter.last = static_cast<size_t>(n);
      continue;
    }
    if (!slot) return false;
    *slot = value;
  }
  return !args.source.empty();
}

// A failure's words on one line: catalogue | explanation | box: words.
std::string failureWords(const BoxRow& row) {
  std::string words;
  // Empty parts are skipped, so a row with only a catalogue entry and box words yields "catalogue
  // | box: words".
  for (const std::string& part : {row.catalogue, row.explanation, row.boxWords.empty() ? "" : "box: " + row.boxWords}) {
    if (part.empty()) continue;
    words += (words.empty() ? "" : " | ") + part;
  }
  // Line breaks become spaces, so each failure stays on the one indented line under its row.
  for (char& c : words)
    if (c == '\n' || c == '\r') c = ' ';
  return words;
}

void printRows(const std::vector<BoxRow>& rows) {
  std::printf("%-21s %-12s %-14s %5s %-11s %8s %-10s %s\n", "ended (UTC)", "station", "port", "box", "result", "seconds",
              "bootloader", "image");
  for (const BoxRow& row : rows) {
    // Milliseconds are shown as seconds to three places: 12345 ms prints as 12.345.
    std::printf("%-21s %-12s %-14s %5d %-11s %8.3f %-10s %s\n", row.endedUtc.c_str(), row.station.c_str(),
                row.port.c_str(), row.box, row.result.c_str(), static_cast<double>(row.durationMs) / 1000.0,
                row.bootloader.c_str(), row.image.c_str());
    const std::string words = failureWords(row);
    if (!words.empty()) std::printf("    %s\n", words.c_str());
  }
  std::printf("%zu rows\n", rows.size());
}

void printSummary(const std::vector<BoxRow>& rows) {
  std::printf("%-24s %-11s %6s %6s %6s %11s %9s\n", "image", "result", "boxes", "ok", "failed", "interrupted", "median s");
  for (const auto& line : padstation::record::summarize(rows)) {
    // Only the "all" line of an image carries the ok, failed and interrupted counts; lines for a
    // single result leave those columns blank.
    if (line.result == "all")
      std::printf("%-24s %-11s %6lld %6lld %6lld %11lld %9.3f\n", line.image.c_str(), line.result.c_str(), line.boxes,
                  line.ok, line.failed, line.interrupted, line.medianSeconds);
    else
      std::printf("%-24s %-11s %6lld %6s %6s %11s %9.3f\n", line.image.c_str(), line.result.c_str(), line.boxes, "", "",
                  "", line.medianSeconds);
  }
}

bool writeCsv(const std::string& path, const std::vector<BoxRow>& rows) {
  const std::string text = padstation::record::rowsCsv(rows);
  // "-" writes to stdout, which is flushed rather than closed.
  FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  const bool ok = file && std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                  (file == stdout ? std::fflush(file) == 0 : std::fclose(file) == 0);
  // errno is reported from whichever step failed: the open, the write, or the flush or close.
  if (!ok) std::fprintf(stderr, "padtool: %s: %s\n", path.c_str(), std::strerror(errno));
  return ok;
}

}  // namespace

int recordCommand(int argc, char** argv) {
  RecordArgs args;
  if (!parseRecordArgs(argc, argv, args)) return 2;
  std::string error;
  auto source = padstation::record::openRecordSource(args.source, error);
  std::vector<BoxRow> rows;
  // The error text comes from whichever of the open or the read failed.
  if (!source || !source->rows(args.filter, rows, error)) {
    std::fprintf(stderr, "padtool: %s\n", error.c_str());
    return 1;
  }
  if (!args.csv.empty() && !writeCsv(args.csv, rows)) return 1;
  // With the CSV on stdout nothing else is printed, so the output is the CSV alone.
  if (args.csv == "-") return 0;
  if (args.summary) printSummary(rows);
  else printRows(rows);
  return 0;
}

}  // namespace padtool
