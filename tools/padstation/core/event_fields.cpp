/*
 * Turns one status line, a flat JSON object, into a map from key to text. A cursor-style Reader
 * walks the line once, skipping blanks before each token, and parse() uses it to take the braces,
 * the quoted keys and each value. String values are unescaped; numbers, true, false and null are
 * kept as their written text. The accessors then read the map back as text, an integer or a flag,
 * and waitingPhase() builds a port's live line from them.
 */
#include "core/event_fields.h"

#include <cstdlib>

namespace padstation {

namespace {

class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    skipBlanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool atEnd() {
    skipBlanks();
    return at_ == text_.size();
  }

  // A JSON string, unescaped into UTF-8.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char e = text_[at_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (at_ + 4 > text_.size()) return std::nullopt;
          const std::string hex(text_.substr(at_, 4));
          at_ += 4;
          appendUtf8(out, static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16)));
          break;
        }
        default: out += e;  // '"', '\\', '/'
      }
    }
    return std::nullopt;
  }

  // A number, true, false or null, as written.
  std::optional<std::string> bareValue() {
    skipBlanks();
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ' ') ++at_;
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  bool atString() {
    skipBlanks();
    return at_ < text_.size() && text_[at_] == '"';
  }

private:
  static void appendUtf8(std::string& out, unsigned point) {
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | point >> 6);
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<EventFields> EventFields::parse(std::string_view line) {
  Reader r(line);
  EventFields fields;
  if (!r.take('{')) return std::nullopt;
  // An immediate '}' accepts the empty object, which leaves event() empty.
  if (!r.take('}')) {
    do {
      const auto key = r.string();
      if (!key || !r.take(':')) return std::nullopt;
      // The next character picks the reader: a quote means a JSON string, anything else is taken
      // as written.
      const auto value = r.atString() ? r.string() : r.bareValue();
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      fields.fields_[*key] = *value;
    } while (r.take(','));
    if (!r.take('}')) return std::nullopt;
  }
  // Text after the closing brace makes the whole line unparsable.
  if (!r.atEnd()) return std::nullopt;
  fields.event_ = fields.text("event");
  return fields;
}

std::string EventFields::text(const std::string& key) const {
  const auto it = fields_.find(key);
  return it == fields_.end() ? std::string() : it->second;
}

long long EventFields::number(const std::string& key, long long missing) const {
  const auto it = fields_.find(key);
  if (it == fields_.end()) return missing;
  char* end = nullptr;
  const long long value = std::strtoll(it->second.c_str(), &end, 10);
  // The whole text must be digits, so "29.5" or "true" gives `missing`.
  return end && *end == '\0' ? value : missing;
}

bool EventFields::flag(const std::string& key) const { return text(key) == "true"; }

std::string waitingPhase(const EventFields& e) {
  // A box_text is shown quoted, as the box wrote it; otherwise the "for" field is shown. Seconds
  // default to 0.
  const std::string what = e.has("box_text") ? "\"" + e.text("box_text") + "\"" : e.text("for");
  return "waiting " + what + ", " + std::to_string(e.number("seconds")) + " s";
}

}  // namespace padstation
