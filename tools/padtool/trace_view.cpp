// padtool trace: a wire trace (PADLOAD_TRACE) read back as the protocol saw
// it, its timing, and a copy without the image's bytes for sending on.

#include "trace_view.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trace/trace_format.h"
#include "trace/trace_reader.h"

namespace padtool {

namespace {

namespace fs = std::filesystem;
using padload::TraceEnding;
using padload::TraceRecord;
using Kind = TraceRecord::Kind;

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
// The packet loader as the wire shows it: the words that call it, its
// packets' mark and its one-byte answers.
constexpr std::string_view kLoaderWords[] = {"loadimage", "oxkrnvngr"};
constexpr uint8_t kPacketMark = 0x55;
constexpr uint8_t kLoaderReached = 0x01, kPacketTaken = 0x00, kLoaderReady = 0xFE, kDataReceived = 0x04,
                  kFlashErased = 0x05, kImageWritten = 0x06;
// A write of at least this many bytes carries the image (a block, a packet,
// a piece of a stream); the dialogue's words are shorter.
constexpr size_t kBulkBytes = 64;

std::string seconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%4llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return text;
}

bool printable(uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t'; }

bool printable(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return printable(b); });
}

std::string quoted(const std::vector<uint8_t>& bytes, size_t most = 72) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\r') out += "\\r";
    else if (b == '\n') out += "\\n";
    else if (b == '\t') out += "\\t";
    else if (b == '"' || b == '\\') out += std::string("\\") + static_cast<char>(b);
    else if (b >= 0x20 && b < 0x7F) out += static_cast<char>(b);
    else out += padload::escapedText(std::string(1, static_cast<char>(b)));
  }
  out += "\"";
  if (bytes.size() > most) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string hex(const std::vector<uint8_t>& bytes, size_t most = 16) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", bytes[i]);
    out += b;
  }
  if (bytes.size() > most) out += " ...";
  return out;
}

// What the trace has shown so far of the protocol under way.
struct Dialogue {
  bool packetLoader = false;  // the tool called the packet loader
  int lastBlock = -1;
};

// A box's one-byte answers by their names in the protocol under way.
std::string answerName(uint8_t b, const Dialogue& d) {
  if (d.packetLoader) {
    switch (b) {
      case kLoaderReached: return "01 (packet loader reached)";
      case kPacketTaken: return "00 (packet taken)";
      case kLoaderReady: return "fe (ready for packets)";
      case kDataReceived: return "04 (data received intact)";
      case kFlashErased: return "05 (flash erased)";
      case kImageWritten: return "06 (image written)";
      default: return "";
    }
  }
  switch (b) {
    case kAck: return "ACK";
    case kNak: return "NAK";
    case kCan: return "CAN";
    default: return "";
  }
}

// What one write of the tool was, as far as its bytes tell.
std::string describeSent(const std::vector<uint8_t>& bytes, Dialogue& d) {
  const size_t n = bytes.size();
  if ((bytes[0] == kSoh && n == 132) || (bytes[0] == kSoh && n == 133) || (bytes[0] == kStx && n == 1029)) {
    if (static_cast<uint8_t>(bytes[1] + bytes[2]) == 0xFF) {
      const int block = bytes[1];
      const bool resend = block == d.lastBlock;
      d.lastBlock = block;
      return "XMODEM block " + std::to_string(block) + " (" + std::to_string(bytes[0] == kStx ? 1024 : 128) +
             " bytes)" + (resend ? " resent" : "");
    }
  }
  if (n == 1 && bytes[0] == kEot) return "EOT (end of transfer)";
  if (n == 2 && bytes[0] == kCan && bytes[1] == kCan) return "CAN CAN (transfer cancelled)";
  if (n >= 4 && bytes[0] == kPacketMark && bytes[1] == kPacketMark && bytes[2] + 2u == n)
    return "packet of " + std::to_string(n - 4) + " bytes";
  if (n >= kBulkBytes) return std::to_string(n) + " bytes of stream";
  if (printable(bytes)) {
    const std::string text(bytes.begin(), bytes.end());
    if (std::find(std::begin(kLoaderWords), std::end(kLoaderWords), text) != std::end(kLoaderWords)) d.packetLoader = true;
    return quoted(bytes);
  }
  return hex(bytes);
}

// A stripped write by what its count and sum still tell: a single byte is
// its sum, a block has its size.
std::string describeStripped(const TraceRecord& r, Dialogue& d) {
  if (r.first == 1) return describeSent({static_cast<uint8_t>(r.second)}, d) + " (stripped from this trace)";
  if (r.first == 132 || r.first == 133 || r.first == 1029)
    return "XMODEM block (" + std::string(r.first == 1029 ? "1024" : "128") + " bytes, stripped from this trace)";
  return std::to_string(r.first) + " bytes of the image (stripped from this trace)";
}

// The box's bytes up to the tool's next record, in the pieces a reader
// tells apart: text, the protocol's one-byte answers each by its name, and
// other bytes in hex. A piece starts at the time of its first byte.
struct Piece {
  uint64_t timeUs;
  std::string text;
};

std::vector<Piece> answerPieces(const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& times,
                                const Dialogue& d) {
  std::vector<Piece> pieces;
  if (bytes.size() == 1 && bytes[0] == 'C' && !d.packetLoader) return {{times[0], "C (CRC requested)"}};
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size() && printable(bytes[j])) ++j;
    // Text: at least two bytes, or all there is.
    if (j > i && (j - i >= 2 || (i == 0 && j == bytes.size()))) {
      pieces.push_back({times[i], quoted({bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(j)})});
      i = j;
      continue;
    }
    // Up to the next text.
    j = i;
    while (j < bytes.size() && !(printable(bytes[j]) && j + 1 < bytes.size() && printable(bytes[j + 1]))) ++j;
    if (j == i) j = i + 1;
    const std::vector<uint8_t> other(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(j));
    const bool allNamed =
        std::all_of(other.begin(), other.end(), [&](uint8_t b) { return !answerName(b, d).empty(); });
    if (allNamed) {
      for (size_t k = i; k < j; ++k) pieces.push_back({times[k], answerName(bytes[k], d)});
    } else {
      pieces.push_back({times[i], hex(other)});
    }
    i = j;
  }
  return pieces;
}

std::string describeLine(const padload::LineSettings& s) {
  return std::to_string(s.baudRate) + " bit/s" + (s.evenParity ? ", even parity" : "") +
         (s.ctsFlow ? ", RTS/CTS" : "") + (s.dtr ? ", DTR" : "") + (s.rts ? ", RTS" : "");
}

std::string signalName(uint64_t signal) {
  switch (signal) {
    case 1: return "signal 1, SIGHUP";
    case 2: return "signal 2, SIGINT (Ctrl-C)";
    case 15: return "signal 15, SIGTERM";
    default: return "signal " + std::to_string(signal);
  }
}

void printRun(const std::vector<TraceRecord>& records, const TraceEnding& ending) {
  Dialogue dialogue;
  // Writes the line takes one after the other without anything between
  // them: a stream, or the image's stripped bytes.
  size_t runBytes = 0, runWrites = 0;
  uint64_t runStart = 0;
  bool runStripped = false;
  const auto endRun = [&] {
    if (runWrites == 0) return;
    if (runStripped) {
      std::printf("%s  tool: %zu bytes of the image in %zu writes (stripped from this trace)\n",
                  seconds(runStart).c_str(), runBytes, runWrites);
    } else {
      std::printf("%s  tool: %zu bytes of stream\n", seconds(runStart).c_str(), runBytes);
    }
    runBytes = runWrites = 0;
  };
  const auto addToRun = [&](const TraceRecord& r, size_t n, bool stripped) {
    if (runWrites > 0 && runStripped != stripped) endRun();
    if (runWrites == 0) runStart = r.timeUs;
    runStripped = stripped;
    runBytes += n;
    ++runWrites;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const TraceRecord& r = records[i];
    if (r.kind == Kind::Sent) {
      const std::string what = describeSent(r.bytes, dialogue);
      if (what.find(" bytes of stream") != std::string::npos) {
        addToRun(r, r.bytes.size(), false);
        continue;
      }
      endRun();
      std::printf("%s  tool: %s\n", seconds(r.timeUs).c_str(), what.c_str());
      continue;
    }
    if (r.kind == Kind::Stripped) {
      // Writes of image size one after the other were a stream; any other
      // is told as what it was.
      const auto bulk = [&](size_t k) { return records[k].kind == Kind::Stripped && records[k].first >= kBulkBytes; };
      const bool inStream = bulk(i) && ((i > 0 && bulk(i - 1)) || (i + 1 < records.size() && bulk(i + 1)));
      if (inStream) {
        addToRun(r, r.first, true);
        continue;
      }
      endRun();
      std::printf("%s  tool: %s\n", seconds(r.timeUs).c_str(), describeStripped(r, dialogue).c_str());
      continue;
    }
    if (r.kind == Kind::Received) {
      // The box's bytes up to the tool's next record.
      std::vector<uint8_t> answer;
      std::vector<uint64_t> times;
      size_t j = i;
      for (; j < records.size() && records[j].kind == Kind::Received; ++j) {
        answer.insert(answer.end(), records[j].bytes.begin(), records[j].bytes.end());
        times.insert(times.end(), records[j].bytes.size(), records[j].timeUs);
      }
      endRun();
      for (const Piece& piece : answerPieces(answer, times, dialogue))
        std::printf("%s  box:  %s\n", seconds(piece.timeUs).c_str(), piece.text.c_str());
      i = j - 1;
      continue;
    }
    endRun();
    switch (r.kind) {
      case Kind::Open:
        std::printf("%s  port %s opened\n", seconds(r.timeUs).c_str(), padload::escapedText(r.text).c_str());
        break;
      case Kind::Line: std::printf("%s  line: %s\n", seconds(r.timeUs).c_str(), describeLine(r.line).c_str()); break;
      case Kind::Writes: break;
      case Kind::Wait:
        std::printf("%s  waited %llu ms for the box: nothing came\n", seconds(r.timeUs).c_str(),
                    static_cast<unsigned long long>(r.first));
        break;
      case Kind::WriteTimeout:
        std::printf("%s  write cut short by its time-out: %llu of %llu bytes went out\n", seconds(r.timeUs).c_str(),
                    static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.second));
        break;
      case Kind::HangUp: std::printf("%s  the line hung up\n", seconds(r.timeUs).c_str()); break;
      case Kind::Close: std::printf("%s  port closed\n", seconds(r.timeUs).c_str()); break;
      case Kind::Interrupted:
        std::printf("%s  the run was interrupted (%s): the port's settings were put back and the program ended\n",
                    seconds(r.timeUs).c_str(), signalName(r.first).c_str());
        break;
      default: break;
    }
  }
  endRun();
  if (ending.cut)
    std::printf("The trace is cut: the file ends inside line %zu (a full disk, a crash or a copy cut short); "
                "what came after is not in it\n",
                ending.cutLine);
}

// The time one byte takes on the line at `baud` (start, 8 data bits, parity
// if any, stop).
double byteUs(const padload::LineSettings& s) {
  return s.baudRate == 0 ? 0.0 : 1e6 * (s.evenParity ? 11.0 : 10.0) / s.baudRate;
}

std::string shortDescription(const TraceRecord& r) {
  Dialogue dialogue;
  switch (r.kind) {
    case Kind::Sent: return "the tool sent " + describeSent(r.bytes, dialogue);
    case Kind::Stripped: return "the tool sent " + describeStripped(r, dialogue);
    case Kind::Received: {
      const std::vector<uint64_t> times(r.bytes.size(), r.timeUs);
      const auto pieces = answerPieces(r.bytes, times, dialogue);
      return "the box sent " + (pieces.size() == 1 ? pieces[0].text : quoted(r.bytes));
    }
    case Kind::Line: return "the line changed to " + describeLine(r.line);
    case Kind::Open: return "the port opened";
    case Kind::Wait: return "a wait of " + std::to_string(r.first) + " ms ended with nothing";
    case Kind::WriteTimeout:
      return "a write cut short by its time-out (" + std::to_string(r.first) + " of " + std::to_string(r.second) +
             " bytes went out)";
    case Kind::Writes:
      return "the write time-out set to " + std::to_string(r.first) + " ms a byte and " + std::to_string(r.second) +
             " ms";
    case Kind::HangUp: return "the line hung up";
    case Kind::Close: return "the port closed";
    case Kind::Interrupted: return "the run was interrupted (" + signalName(r.first) + ")";
  }
  return "record " + std::to_string(r.lineNumber);
}

void printTiming(const std::vector<TraceRecord>& records) {
  struct Gap {
    uint64_t startUs, lengthUs;
    size_t before;
  };
  std::vector<Gap> gaps;
  std::vector<uint64_t> turnarounds;
  uint64_t sent = 0, received = 0;
  padload::LineSettings line;
  uint64_t bulkBytes = 0, bulkStart = 0, bulkEnd = 0;
  double bulkBaud = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const TraceRecord& r = records[i];
    if (r.kind == Kind::Line) line = r.line;
    if (r.kind == Kind::Sent) sent += r.bytes.size();
    if (r.kind == Kind::Stripped) sent += r.first;
    if (r.kind == Kind::Received) received += r.bytes.size();
    const uint64_t onLine =
        r.kind == Kind::Sent ? static_cast<uint64_t>(byteUs(line) * r.bytes.size())
                             : (r.kind == Kind::Stripped ? static_cast<uint64_t>(byteUs(line) * r.first) : 0);
    if ((r.kind == Kind::Sent && r.bytes.size() >= kBulkBytes) || (r.kind == Kind::Stripped && r.first >= kBulkBytes)) {
      const uint64_t n = r.kind == Kind::Sent ? r.bytes.size() : r.first;
      if (bulkBytes == 0) bulkStart = r.timeUs;
      bulkBytes += n;
      bulkEnd = r.timeUs + onLine;
      bulkBaud = line.baudRate;
    }
    if (i + 1 < records.size() && r.kind != Kind::Writes) {
      const uint64_t end = r.timeUs + onLine;
      const uint64_t next = records[i + 1].timeUs;
      if (next > end) gaps.push_back({end, next - end, i});
      // From the tool's last byte on the line to the box's first; a line
      // faster than its speed (a pseudo-terminal) counts from the write.
      if ((r.kind == Kind::Sent || r.kind == Kind::Stripped) && records[i + 1].kind == Kind::Received &&
          next >= r.timeUs)
        turnarounds.push_back(next >= end ? next - end : next - r.timeUs);
    }
  }
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.lengthUs > b.lengthUs; });
  std::printf("\nLargest silent gaps:\n");
  for (size_t i = 0; i < gaps.size() && i < 5; ++i) {
    const TraceRecord& before = records[gaps[i].before];
    const bool toolSpokeLast = before.kind == Kind::Sent || before.kind == Kind::Stripped;
    std::printf("  %9.3f s at %s after %s%s\n", gaps[i].lengthUs / 1e6, seconds(gaps[i].startUs).c_str(),
                shortDescription(before).c_str(), toolSpokeLast ? ": the tool waited for the box's answer" : "");
  }
  if (!turnarounds.empty()) {
    std::sort(turnarounds.begin(), turnarounds.end());
    std::printf("Answer turnaround: median %.3f ms, worst %.3f ms (%zu answers)\n",
                turnarounds[turnarounds.size() / 2] / 1e3, turnarounds.back() / 1e3, turnarounds.size());
  }
  std::printf("Bytes: %llu sent by the tool, %llu by the box\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(received));
  if (bulkBytes > 0 && bulkEnd > bulkStart && bulkBaud > 0) {
    const double rate = bulkBytes * 1e6 / static_cast<double>(bulkEnd - bulkStart);
    const double limit = bulkBaud / 10.0;
    std::printf("Transfer: %llu bytes in %.3f s, %.0f bytes/s, %.0f %% of the line's %.0f bytes/s at %.0f bit/s\n",
                static_cast<unsigned long long>(bulkBytes), (bulkEnd - bulkStart) / 1e6, rate, 100.0 * rate / limit,
                limit, bulkBaud);
  }
}

std::string named(const std::string& path) { return padload::escapedText(path); }

bool load(const std::string& path, std::vector<TraceRecord>& records, TraceEnding& ending) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "padtool: %s: cannot be read\n", named(path).c_str());
    return false;
  }
  std::string error;
  if (!padload::readTrace(in, records, error, &ending)) {
    std::fprintf(stderr, "padtool: %s: %s\n", named(path).c_str(), error.c_str());
    return false;
  }
  return true;
}

// Lines of the tool's writes from the first of image size on, by their
// number: the first line of each write, and the further lines it spans.
struct StrippedLines {
  std::vector<const TraceRecord*> firstLineOf;  // by line number; nullptr elsewhere
  std::vector<bool> skipped;                    // further lines of a stripped write
  size_t from = 0;                              // the first stripped line, 0 if none
};

StrippedLines strippedLines(const std::vector<TraceRecord>& records, size_t lineCount) {
  StrippedLines lines;
  lines.firstLineOf.assign(lineCount + 2, nullptr);
  lines.skipped.assign(lineCount + 2, false);
  // The first write of image size starts the payload; from there on the
  // tool's bytes are counted, not kept.
  for (const TraceRecord& r : records) {
    if (lines.from == 0 && r.kind == Kind::Sent && r.bytes.size() >= kBulkBytes) lines.from = r.lineNumber;
    if (lines.from == 0 || r.kind != Kind::Sent) continue;
    lines.firstLineOf[r.lineNumber] = &r;
    const size_t spans = (r.bytes.size() + padload::kTraceBytesPerLine - 1) / padload::kTraceBytesPerLine;
    for (size_t k = 1; k < spans && r.lineNumber + k <= lineCount; ++k) lines.skipped[r.lineNumber + k] = true;
  }
  return lines;
}

// Copies the trace with each of the tool's writes, from its first write of
// image size on, replaced by one "stripped" record of its count and sum. The
// copy is written beside OUT and then renamed to it, and OUT may not be the
// trace itself: the trace may be the operator's only copy.
int stripImage(const std::string& in, const std::string& out) {
  std::error_code same;
  if (fs::equivalent(in, out, same)) {
    std::fprintf(stderr, "padtool: %s: is the trace %s itself; the stripped copy needs a name of its own\n",
                 named(out).c_str(), named(in).c_str());
    return 1;
  }
  std::vector<TraceRecord> records;
  TraceEnding ending;
  if (!load(in, records, ending)) return 1;
  std::ifstream source(in, std::ios::binary);
  std::vector<std::string> text;
  for (std::string line; std::getline(source, line);) text.push_back(line);
  const StrippedLines lines = strippedLines(records, text.size());

  const fs::path target(out);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device random;
  fs::path temporary;
  std::FILE* file = nullptr;
  for (int attempt = 0; attempt < 16 && file == nullptr; ++attempt) {
    temporary = folder / ("." + target.filename().string() + "." + std::to_string(random() % 1000000) + ".part");
    file = std::fopen(temporary.string().c_str(), "wbx");
  }
  if (file == nullptr) {
    std::fprintf(stderr, "padtool: %s: cannot be written (no file beside it)\n", named(out).c_str());
    return 1;
  }
  uint64_t strippedBytes = 0;
  bool noted = false;
  for (size_t n = 1; n <= text.size(); ++n) {
    const std::string& line = text[n - 1];
    const bool last = n == text.size();
    const bool whole = !(last && ending.cut && ending.cutLine == n);
    if (lines.skipped[n]) continue;
    std::string copy = line;
    if (const TraceRecord* r = lines.firstLineOf[n]) {
      if (!noted) {
        std::fputs("# the image's bytes were stripped from here on: a replay checks them by their count and sum\n",
                   file);
        noted = true;
      }
      uint64_t sum = 0;
      for (const uint8_t b : r->bytes) sum += b;
      char sumText[24];
      std::snprintf(sumText, sizeof sumText, "%llx", static_cast<unsigned long long>(sum & 0xFFFFFFFFu));
      copy = std::to_string(r->timeUs) + " stripped " + std::to_string(r->bytes.size()) + " sum=0x" + sumText;
      strippedBytes += r->bytes.size();
    } else if (lines.from != 0 && n > lines.from && ending.cut && n == ending.cutLine) {
      // The line the file was cut in keeps no byte of the tool's.
      const size_t arrow = line.find(" >");
      if (arrow != std::string::npos) copy = line.substr(0, arrow + 2);
    }
    std::fputs(copy.c_str(), file);
    if (whole) std::fputc('\n', file);
  }
  const bool written = std::fflush(file) == 0 && !std::ferror(file);
  const bool closed = std::fclose(file) == 0;
  std::error_code renamed;
  if (written && closed) fs::rename(temporary, target, renamed);
  if (!written || !closed || renamed) {
    std::fprintf(stderr, "padtool: %s: cannot be written%s%s\n", named(out).c_str(), renamed ? ": " : "",
                 renamed ? renamed.message().c_str() : "");
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return 1;
  }
  std::printf("%s: %llu bytes the tool sent were stripped; the exchanges before them are kept\n", named(out).c_str(),
              static_cast<unsigned long long>(strippedBytes));
  return 0;
}

}  // namespace

int traceCommand(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.size() == 3 && args[0] == "--strip-image") return stripImage(args[1], args[2]);
  bool raw = false;
  if (!args.empty() && args[0] == "--raw") {
    raw = true;
    args.erase(args.begin());
  }
  if (args.size() != 1) return 2;
  std::vector<TraceRecord> records;
  TraceEnding ending;
  if (!load(args[0], records, ending)) return 1;
  if (raw) {
    std::ifstream in(args[0], std::ios::binary);
    std::string text;
    while (std::getline(in, text)) std::printf("%s\n", padload::escapedText(text).c_str());
    return 0;
  }
  printRun(records, ending);
  printTiming(records);
  return 0;
}

}  // namespace padtool
