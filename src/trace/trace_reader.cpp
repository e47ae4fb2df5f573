#include "trace/trace_reader.h"

#include <charconv>
#include <sstream>

#include "trace/trace_format.h"

namespace padload {

namespace {

bool number(const std::string& word, uint64_t& value) {
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value);
  return problem == std::errc() && end == word.data() + word.size() && !word.empty();
}

bool hexByte(const std::string& word, uint8_t& value) {
  unsigned v = 0;
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), v, 16);
  if (problem != std::errc() || end != word.data() + word.size() || word.size() != 2) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

// "key=value" with the key expected.
bool setting(const std::string& word, const char* key, std::string& value) {
  const std::string prefix = std::string(key) + "=";
  if (word.rfind(prefix, 0) != 0) return false;
  value = word.substr(prefix.size());
  return true;
}

bool parseLine(std::istringstream& words, LineSettings& s) {
  std::string baud, parity, flow, dtr, rts, word;
  uint64_t rate = 0;
  if (!(words >> baud) || !number(baud, rate)) return false;
  if (!(words >> word) || !setting(word, "parity", parity) || (parity != "none" && parity != "even")) return false;
  if (!(words >> word) || !setting(word, "flow", flow) || (flow != "none" && flow != "cts")) return false;
  if (!(words >> word) || !setting(word, "dtr", dtr) || (dtr != "0" && dtr != "1")) return false;
  if (!(words >> word) || !setting(word, "rts", rts) || (rts != "0" && rts != "1")) return false;
  s.baudRate = static_cast<uint32_t>(rate);
  s.evenParity = parity == "even";
  s.ctsFlow = flow == "cts";
  s.dtr = dtr == "1";
  s.rts = rts == "1";
  return true;
}

}  // namespace

bool readTrace(std::istream& in, std::vector<TraceRecord>& records, std::string& error) {
  std::string text;
  size_t lineNumber = 0;
  const auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  ++lineNumber;
  if (!std::getline(in, text) || text + "\n" != kTraceHeader) return fail("not a padload trace (no \"padload-trace 1\")");
  while (std::getline(in, text)) {
    ++lineNumber;
    if (text.empty() || text[0] == '#') continue;
    std::istringstream words(text);
    std::string timeWord, kind;
    TraceRecord r;
    r.lineNumber = lineNumber;
    if (!(words >> timeWord >> kind) || !number(timeWord, r.timeUs)) return fail("no time and kind");
    if (kind == ">" || kind == "<") {
      r.kind = kind == ">" ? TraceRecord::Kind::Sent : TraceRecord::Kind::Received;
      std::string word;
      while (words >> word) {
        uint8_t b = 0;
        if (!hexByte(word, b)) return fail("\"" + word + "\" is not a byte");
        r.bytes.push_back(b);
      }
      if (r.bytes.empty()) return fail("no bytes");
      TraceRecord* last = records.empty() ? nullptr : &records.back();
      if (last && last->kind == r.kind && last->timeUs == r.timeUs && last->bytes.size() % kTraceBytesPerLine == 0) {
        last->bytes.insert(last->bytes.end(), r.bytes.begin(), r.bytes.end());
        continue;
      }
    } else if (kind == "open") {
      r.kind = TraceRecord::Kind::Open;
      std::getline(words >> std::ws, r.text);
    } else if (kind == "line") {
      r.kind = TraceRecord::Kind::Line;
      if (!parseLine(words, r.line)) return fail("a line record needs BAUD parity= flow= dtr= rts=");
    } else if (kind == "writes" || kind == "write-timeout") {
      r.kind = kind == "writes" ? TraceRecord::Kind::Writes : TraceRecord::Kind::WriteTimeout;
      std::string a, b;
      if (!(words >> a >> b) || !number(a, r.first) || !number(b, r.second)) return fail(kind + " needs two numbers");
    } else if (kind == "wait") {
      r.kind = TraceRecord::Kind::Wait;
      std::string a;
      if (!(words >> a) || !number(a, r.first)) return fail("wait needs its milliseconds");
    } else if (kind == "stripped") {
      r.kind = TraceRecord::Kind::Stripped;
      std::string a, b;
      if (!(words >> a >> b) || !number(a, r.first) || b.rfind("sum=0x", 0) != 0) return fail("stripped needs BYTES sum=0xSUM");
      r.second = std::stoull(b.substr(6), nullptr, 16);
    } else if (kind == "hangup") {
      r.kind = TraceRecord::Kind::HangUp;
    } else if (kind == "close") {
      r.kind = TraceRecord::Kind::Close;
    } else {
      return fail("unknown record \"" + kind + "\"");
    }
    records.push_back(std::move(r));
  }
  return true;
}

}  // namespace padload
