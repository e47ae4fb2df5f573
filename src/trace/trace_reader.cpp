/*
 * Turns the text of a trace back into records. readTrace checks the header, then hands each line
 * that is not blank or a comment to parseRecord, which splits it into words and checks them with
 * number, hexByte, setting, parseLine and numberField. Byte records of the same direction and time
 * are merged when the earlier one ends on a full line of bytes. A line that fails to parse is held
 * as possible damage and is forgiven only when an interrupted record follows it, with Sent records
 * allowed in between; it then marks where the file was cut.
 */
#include "trace/trace_reader.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>

#include "trace/trace_format.h"

namespace padload {

namespace {

// Every number of a trace: digits only (no sign, no spaces), all of the
// word, and within `most`.
bool number(const std::string& word, uint64_t& value, uint64_t most = std::numeric_limits<uint64_t>::max(),
            int base = 10) {
  // Signs are turned away before parsing, so "+5" and "-5" fail whatever from_chars would make of
  // them.
  if (word.empty() || word[0] == '+' || word[0] == '-') return false;
  // A value past what uint64_t holds comes back as result_out_of_range and fails; requiring end to
  // reach the word's end makes "12x" fail, where from_chars alone would stop at 12.
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return problem == std::errc() && end == word.data() + word.size() && value <= most;
}

bool hexByte(const std::string& word, uint8_t& value) {
  uint64_t v = 0;
  // Exactly two digits: "0a" passes, while "a" and "00a" fail even though their values are in
  // range.
  if (word.size() != 2 || !number(word, v, 0xFF, 16)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

// "key=value" with the key expected.
bool setting(const std::string& word, const char* key, std::string& value) {
  const std::string prefix = std::string(key) + "=";
  // rfind from position 0 matches only at the start: "parity=even" gives "even", "xparity=even"
  // fails. An empty value passes here and is rejected by the caller's comparisons.
  if (word.rfind(prefix, 0) != 0) return false;
  value = word.substr(prefix.size());
  return true;
}

bool parseLine(std::istringstream& words, LineSettings& s) {
  std::string baud, parity, flow, dtr, rts, word;
  uint64_t rate = 0;
  // The five words must come in this order, each of the last four with one of two values, and the
  // baud rate must fit in 32 bits.
  if (!(words >> baud) || !number(baud, rate, std::numeric_limits<uint32_t>::max())) return false;
  if (!(words >> word) || !setting(word, "parity", parity) || (parity != "none" && parity != "even")) return false;
  if (!(words >> word) || !setting(word, "flow", flow) || (flow != "none" && flow != "cts")) return false;
  if (!(words >> word) || !setting(word, "dtr", dtr) || (dtr != "0" && dtr != "1")) return false;
  if (!(words >> word) || !setting(word, "rts", rts) || (rts != "0" && rts != "1")) return false;
  // Nothing is stored until every word has passed, so `s` is untouched when the record is
  // rejected.
  s.baudRate = static_cast<uint32_t>(rate);
  s.evenParity = parity == "even";
  s.ctsFlow = flow == "cts";
  s.dtr = dtr == "1";
  s.rts = rts == "1";
  return true;
}

std::string quotedWord(const std::string& word) { return "\"" + escapedText(word) + "\""; }

// Reads the next word as a number; false with `why` set when it is not one.
bool numberField(std::istringstream& words, const char* what, uint64_t& value, std::string& why,
                 uint64_t most = std::numeric_limits<uint64_t>::max()) {
  std::string word;
  if (!(words >> word)) {
    why = std::string("no ") + what;
    return false;
  }
  if (!number(word, value, most)) {
    why = quotedWord(word) + " is not " + what;
    return false;
  }
  return true;
}

// One line's record; false with `why`.
bool parseRecord(const std::string& text, TraceRecord& r, std::string& why) {
  std::istringstream words(text);
  std::string timeWord, kind;
  if (!(words >> timeWord >> kind)) {
    why = "no time and kind";
    return false;
  }
  if (!number(timeWord, r.timeUs)) {
    why = quotedWord(timeWord) + " is not a time in microseconds";
    return false;
  }
  if (kind == ">" || kind == "<") {
    r.kind = kind == ">" ? TraceRecord::Kind::Sent : TraceRecord::Kind::Received;
    std::string word;
    while (words >> word) {
      uint8_t b = 0;
      if (!hexByte(word, b)) {
        why = quotedWord(word) + " is not a byte";
        return false;
      }
      r.bytes.push_back(b);
    }
    if (r.bytes.empty()) {
      why = "no bytes";
      return false;
    }
    return true;
  }
  if (kind == "open") {
    r.kind = TraceRecord::Kind::Open;
    // Everything after the kind, with leading spaces dropped, is the device, spaces included;
    // returning here skips the check for extra words below.
    std::getline(words >> std::ws, r.text);
    return true;
  }
  if (kind == "line") {
    r.kind = TraceRecord::Kind::Line;
    if (!parseLine(words, r.line)) {
      why = "a line record needs BAUD parity= flow= dtr= rts=";
      return false;
    }
  } else if (kind == "writes" || kind == "write-timeout") {
    r.kind = kind == "writes" ? TraceRecord::Kind::Writes : TraceRecord::Kind::WriteTimeout;
    // numberField has already set `why`; it is kept and given a prefix, e.g. "writes needs two
    // numbers: no a number".
    if (!numberField(words, "a number", r.first, why) || !numberField(words, "a number", r.second, why)) {
      why = kind + " needs two numbers: " + why;
      return false;
    }
  } else if (kind == "wait") {
    r.kind = TraceRecord::Kind::Wait;
    if (!numberField(words, "milliseconds", r.first, why)) {
      why = "wait needs its milliseconds: " + why;
      return false;
    }
  } else if (kind == "stripped") {
    r.kind = TraceRecord::Kind::Stripped;
    std::string sum;
    if (!numberField(words, "a byte count", r.first, why)) {
      why = "stripped needs BYTES sum=0xSUM: " + why;
      return false;
    }
    // The sum is kept to 32 bits: one to eight hex digits.
    if (!(words >> sum) || sum.rfind("sum=0x", 0) != 0 || sum.size() < 7 || sum.size() > 14 ||
        !number(sum.substr(6), r.second, 0xFFFFFFFFu, 16)) {
      why = "stripped needs BYTES sum=0xSUM (one to eight hex digits)" +
            (sum.empty() ? std::string() : ", not " + quotedWord(sum));
      return false;
    }
  } else if (kind == "interrupted") {
    r.kind = TraceRecord::Kind::Interrupted;
    // The signal must be at most 255.
    if (!numberField(words, "a signal number", r.first, why, 255)) {
      why = "interrupted needs its signal: " + why;
      return false;
    }
  } else if (kind == "hangup") {
    r.kind = TraceRecord::Kind::HangUp;
  } else if (kind == "close") {
    r.kind = TraceRecord::Kind::Close;
  } else {
    why = "unknown record " + quotedWord(kind);
    return false;
  }
  std::string extra;
  // Any word left over makes the record invalid, so a damaged line cannot pass with a valid
  // prefix.
  if (words >> extra) {
    why = kind + " record followed by " + quotedWord(extra);
    return false;
  }
  return true;
}

}  // namespace

std::string escapedText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", b);
      out += code;
    }
  }
  return out;
}

bool readTrace(std::istream& in, std::vector<TraceRecord>& records, std::string& error, TraceEnding* ending) {
  TraceEnding end;
  std::string text;
  size_t lineNumber = 0;
  const auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  ++lineNumber;
  // getline drops the line feed, so one is added back before comparing with kTraceHeader.
  if (!std::getline(in, text) || text + "\n" != kTraceHeader) return fail("not a padload trace (no \"padload-trace 1\")");
  // A damaged line is the place the file was cut when nothing but the
  // interruption's record (with the bytes its handler sent) follows it.
  size_t damagedLine = 0;
  std::string damage;
  while (std::getline(in, text)) {
    ++lineNumber;
    // getline sets eof only when input ends before a line feed, so a last line ending in '\n'
    // still counts as whole.
    const bool whole = !in.eof();
    if (!whole) {
      // No line feed: the writing stopped inside this line.
      end.cut = true;
      end.cutLine = lineNumber;
      break;
    }
    // Blank lines and '#' lines are skipped, including the notes about dropped bytes.
    if (text.empty() || text[0] == '#') continue;
    TraceRecord r;
    r.lineNumber = lineNumber;
    std::string why;
    if (!parseRecord(text, r, why)) {
      // A second bad line means the file is not simply cut, so the first damaged line and its
      // reason are reported.
      if (damagedLine != 0) {
        lineNumber = damagedLine;
        return fail(damage);
      }
      damagedLine = lineNumber;
      damage = why;
      continue;
    }
    if (damagedLine != 0) {
      // The interruption's record may come with the bytes its handler sent.
      if (r.kind != TraceRecord::Kind::Interrupted && r.kind != TraceRecord::Kind::Sent) {
        lineNumber = damagedLine;
        return fail(damage);
      }
      // Once the interrupted record arrives, the damaged line becomes the cut point and is
      // cleared, so a later bad line is judged afresh.
      if (r.kind == TraceRecord::Kind::Interrupted) {
        end.cut = true;
        end.cutLine = damagedLine;
        damagedLine = 0;
      }
    }
    if (r.kind == TraceRecord::Kind::Interrupted) end.interrupted = true;
    if (r.kind == TraceRecord::Kind::Sent || r.kind == TraceRecord::Kind::Received) {
      TraceRecord* last = records.empty() ? nullptr : &records.back();
      // Merging stops after a short line: a full line followed by a partial one joins into one
      // record, but bytes after a partial line start a new record even at the same time.
      if (last && last->kind == r.kind && last->timeUs == r.timeUs && last->bytes.size() % kTraceBytesPerLine == 0) {
        last->bytes.insert(last->bytes.end(), r.bytes.begin(), r.bytes.end());
        continue;
      }
    }
    records.push_back(std::move(r));
  }
  // The input ended with a damaged line still pending and no interrupted record after it.
  if (damagedLine != 0) {
    lineNumber = damagedLine;
    return fail(damage);
  }
  // `ending` is written only on success.
  if (ending) *ending = end;
  return true;
}

}  // namespace padload
