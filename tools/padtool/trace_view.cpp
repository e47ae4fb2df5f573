// padtool trace: a wire trace (PADLOAD_TRACE) read back as the protocol saw
// it, its timing, and a copy without the image's bytes for sending on.

#include "trace_view.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "trace/trace_format.h"
#include "trace/trace_reader.h"

namespace padtool {

namespace {

using padload::TraceRecord;
using Kind = TraceRecord::Kind;

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr uint8_t kPacketMark = 0x55;
// A write of at least this many bytes carries the image (a block, a packet,
// a piece of a stream); the dialogue's words are shorter.
constexpr size_t kBulkBytes = 64;

std::string seconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%4llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return text;
}

bool printable(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t'; });
}

std::string quoted(const std::vector<uint8_t>& bytes, size_t most = 72) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\r') out += "\\r";
    else if (b == '\n') out += "\\n";
    else if (b == '\t') out += "\\t";
    else if (b == '"' || b == '\\') out += std::string("\\") + static_cast<char>(b);
    else out += static_cast<char>(b);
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

// A box's one-byte answers by their names in the protocols that use them.
std::string answerName(uint8_t b) {
  switch (b) {
    case kAck: return "ACK";
    case kNak: return "NAK";
    case kCan: return "CAN";
    case 'C': return "C (CRC requested)";
    default: return "";
  }
}

// What one write of the tool was, as far as its bytes tell.
std::string describeSent(const std::vector<uint8_t>& bytes, int& lastBlock) {
  const size_t n = bytes.size();
  if ((bytes[0] == kSoh && n == 132) || (bytes[0] == kSoh && n == 133) || (bytes[0] == kStx && n == 1029)) {
    if (static_cast<uint8_t>(bytes[1] + bytes[2]) == 0xFF) {
      const int block = bytes[1];
      const bool resend = block == lastBlock;
      lastBlock = block;
      return "XMODEM block " + std::to_string(block) + " (" + std::to_string(bytes[0] == kStx ? 1024 : 128) +
             " bytes)" + (resend ? " resent" : "");
    }
  }
  if (n == 1 && bytes[0] == kEot) return "EOT (end of transfer)";
  if (n == 2 && bytes[0] == kCan && bytes[1] == kCan) return "CAN CAN (transfer cancelled)";
  if (n >= 4 && bytes[0] == kPacketMark && bytes[1] == kPacketMark && bytes[2] + 2u == n)
    return "packet of " + std::to_string(n - 4) + " bytes";
  if (printable(bytes)) return quoted(bytes);
  if (n >= kBulkBytes) return std::to_string(n) + " bytes of stream";
  return hex(bytes);
}

std::string describeReceived(const std::vector<uint8_t>& bytes) {
  if (bytes.size() == 1 && !answerName(bytes[0]).empty()) return answerName(bytes[0]);
  if (printable(bytes)) return quoted(bytes);
  return hex(bytes);
}

std::string describeLine(const padload::LineSettings& s) {
  return std::to_string(s.baudRate) + " bit/s" + (s.evenParity ? ", even parity" : "") +
         (s.ctsFlow ? ", RTS/CTS" : "") + (s.dtr ? ", DTR" : "") + (s.rts ? ", RTS" : "");
}

// The box's bytes that follow each other without the tool writing between
// them are read as one answer.
struct Entry {
  uint64_t timeUs;
  std::string text;
};

void printRun(const std::vector<TraceRecord>& records) {
  int lastBlock = -1;
  size_t streamBytes = 0;
  uint64_t streamStart = 0;
  const auto endStream = [&] {
    if (streamBytes == 0) return;
    std::printf("%s  tool: %zu bytes of stream\n", seconds(streamStart).c_str(), streamBytes);
    streamBytes = 0;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const TraceRecord& r = records[i];
    if (r.kind == Kind::Sent) {
      const std::string what = describeSent(r.bytes, lastBlock);
      if (what.find(" bytes of stream") != std::string::npos) {
        if (streamBytes == 0) streamStart = r.timeUs;
        streamBytes += r.bytes.size();
        continue;
      }
      endStream();
      std::printf("%s  tool: %s\n", seconds(r.timeUs).c_str(), what.c_str());
      continue;
    }
    if (r.kind == Kind::Received) {
      // Join the box's bytes up to the tool's next write.
      std::vector<uint8_t> answer = r.bytes;
      size_t j = i + 1;
      while (j < records.size() && records[j].kind == Kind::Received &&
             !(answer.size() == 1 && !answerName(answer[0]).empty())) {
        if (records[j].bytes.size() == 1 && !answerName(records[j].bytes[0]).empty() && !printable(answer)) break;
        answer.insert(answer.end(), records[j].bytes.begin(), records[j].bytes.end());
        ++j;
      }
      endStream();
      std::printf("%s  box:  %s\n", seconds(r.timeUs).c_str(), describeReceived(answer).c_str());
      i = j - 1;
      continue;
    }
    endStream();
    switch (r.kind) {
      case Kind::Open: std::printf("%s  port %s opened\n", seconds(r.timeUs).c_str(), r.text.c_str()); break;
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
      case Kind::Stripped:
        std::printf("%s  tool: %llu bytes of the image (stripped from this trace)\n", seconds(r.timeUs).c_str(),
                    static_cast<unsigned long long>(r.first));
        break;
      default: break;
    }
  }
  endStream();
}

// The time one byte takes on the line at `baud` (start, 8 data bits, parity
// if any, stop).
double byteUs(const padload::LineSettings& s) {
  return s.baudRate == 0 ? 0.0 : 1e6 * (s.evenParity ? 11.0 : 10.0) / s.baudRate;
}

std::string shortDescription(const TraceRecord& r) {
  int block = -1;
  switch (r.kind) {
    case Kind::Sent: return "the tool sent " + describeSent(r.bytes, block);
    case Kind::Received: return "the box sent " + describeReceived(r.bytes);
    case Kind::Line: return "the line changed to " + describeLine(r.line);
    case Kind::Open: return "the port opened";
    case Kind::Wait: return "a wait of " + std::to_string(r.first) + " ms ended with nothing";
    case Kind::HangUp: return "the line hung up";
    case Kind::Close: return "the port closed";
    default: return "";
  }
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
    if ((r.kind == Kind::Sent && r.bytes.size() >= kBulkBytes) || r.kind == Kind::Stripped) {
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
      if (r.kind == Kind::Sent && records[i + 1].kind == Kind::Received && next >= r.timeUs)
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

bool load(const std::string& path, std::vector<TraceRecord>& records) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "padtool: %s: cannot be read\n", path.c_str());
    return false;
  }
  std::string error;
  if (!padload::readTrace(in, records, error)) {
    std::fprintf(stderr, "padtool: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Copies the trace with every byte the tool sent from its first write of
// image size on replaced by a "stripped" record of their count and sum.
int stripImage(const std::string& in, const std::string& out) {
  std::ifstream source(in, std::ios::binary);
  if (!source) {
    std::fprintf(stderr, "padtool: %s: cannot be read\n", in.c_str());
    return 1;
  }
  std::vector<TraceRecord> records;
  std::string error;
  if (!padload::readTrace(source, records, error)) {
    std::fprintf(stderr, "padtool: %s: %s\n", in.c_str(), error.c_str());
    return 1;
  }
  source.clear();
  source.seekg(0);
  std::ofstream target(out, std::ios::binary | std::ios::trunc);
  if (!target) {
    std::fprintf(stderr, "padtool: %s: cannot be written\n", out.c_str());
    return 1;
  }
  // The first write of image size starts the payload; from there on the
  // tool's bytes are counted, not kept.
  size_t firstBulkLine = 0;
  for (const TraceRecord& r : records)
    if (r.kind == Kind::Sent && r.bytes.size() >= kBulkBytes) {
      firstBulkLine = r.lineNumber;
      break;
    }
  std::string text;
  size_t lineNumber = 0;
  uint64_t strippedBytes = 0;
  bool noted = false;
  while (std::getline(source, text)) {
    ++lineNumber;
    const size_t space = text.find(' ');
    const bool sentLine = space != std::string::npos && text.compare(space, 3, " > ") == 0;
    if (firstBulkLine == 0 || lineNumber < firstBulkLine || !sentLine) {
      target << text << '\n';
      continue;
    }
    if (!noted) {
      target << "# the image's bytes were stripped from here on: the replay ends at the first stripped record\n";
      noted = true;
    }
    uint64_t count = 0, sum = 0;
    for (size_t p = space + 3; p + 1 < text.size(); p += 3) {
      sum += std::stoul(text.substr(p, 2), nullptr, 16);
      ++count;
    }
    strippedBytes += count;
    char sumText[24];
    std::snprintf(sumText, sizeof sumText, "%llx", static_cast<unsigned long long>(sum & 0xFFFFFFFFu));
    target << text.substr(0, space) << " stripped " << count << " sum=0x" << sumText << '\n';
  }
  target.flush();
  if (!target) {
    std::fprintf(stderr, "padtool: %s: cannot be written\n", out.c_str());
    return 1;
  }
  std::printf("%s: %llu bytes the tool sent were stripped; the exchanges before them are kept\n", out.c_str(),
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
  if (!load(args[0], records)) return 1;
  if (raw) {
    std::ifstream in(args[0], std::ios::binary);
    std::string text;
    while (std::getline(in, text)) std::printf("%s\n", text.c_str());
    return 0;
  }
  printRun(records);
  printTiming(records);
  return 0;
}

}  // namespace padtool
