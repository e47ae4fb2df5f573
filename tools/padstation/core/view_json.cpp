/*
 * Writes the outputs' JSON and reads it back. jsonQuoted turns any byte string into a JSON string,
 * JsonObject appends quoted keys and values to one body, and portJson and rowJson write every
 * field of a PortView or a BoxRow under its own name. portFromJson and rowFromJson parse such text
 * with EventFields and fill the struct from the same names, so a field added to PortView or BoxRow
 * has to be added in both directions.
 */
#include "core/view_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/event_fields.h"

namespace padstation {

namespace {

// The length of the UTF-8 sequence starting at `at`, 0 where it is not
// a valid one (a stray byte from a box's line).
size_t utf8Length(std::string_view s, size_t at) {
  // Lead bytes 0xC0 and 0xC1 and anything above 0xF4 are refused, as are lone continuation bytes
  // 0x80–0xBF, which reach the last branch. Example: "é" is C3 A9, a two-byte lead followed by one
  // continuation byte, so the result is 2.
  const auto b = static_cast<unsigned char>(s[at]);
  size_t n = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0 && b >= 0xC2) n = 2;
  else if ((b & 0xF0) == 0xE0) n = 3;
  else if ((b & 0xF8) == 0xF0 && b <= 0xF4) n = 4;
  else return 0;
  // A sequence cut off by the end of the text is not a valid one.
  if (at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", u);
      out += hex;
    } else if (u >= 0x80) {
      const size_t n = utf8Length(text, i);
      if (n == 0) {
        out += "\\ufffd";  // not UTF-8: the replacement character
        ++i;
        continue;
      }
      // The whole sequence is copied and i is stepped past it; `continue` skips the one-byte step
      // at the bottom of the loop.
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      out += c;
    }
    ++i;
  }
  return out + "\"";
}

void JsonObject::key(std::string_view k) {
  // Pairs are separated by commas and the first key gets none: a body of at most one character is
  // taken to hold no pair yet.
  if (body_.size() > 1) body_ += ',';
  body_ += jsonQuoted(k);
  body_ += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view text) {
  key(k);
  body_ += jsonQuoted(text);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, long long number) {
  key(k);
  body_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, double number) {
  key(k);
  char text[32];
  // One decimal place, so 1234.56 goes out as 1234.6 and is read back as that; NaN and infinities,
  // which JSON cannot carry, go out as 0.0.
  std::snprintf(text, sizeof text, "%.1f", std::isfinite(number) ? number : 0.0);
  body_ += text;
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool flag) {
  key(k);
  body_ += flag ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::addRaw(std::string_view k, std::string_view json) {
  key(k);
  // Appended as it is, unescaped: the caller hands over text that is already JSON.
  body_ += json;
  return *this;
}

JsonObject portJson(const PortView& p) {
  JsonObject o;
  o.add("index", p.index)
      .add("label", p.label)
      .add("device", p.device)
      .add("adapter", p.adapter)
      .add("box", p.box)
      .add("busy", p.busy)
      .add("phase", p.phase)
      .add("version", p.version)
      .add("announced", p.announced)
      .add("procedure", p.procedure)
      .add("percent", p.percent)
      .add("bytesSent", p.bytesSent)
      .add("bytesPerSecond", p.bytesPerSecond)
      .add("waitingFor", p.waitingFor)
      .add("waitingSeconds", p.waitingSeconds)
      .add("ok", p.ok)
      .add("failed", p.failed)
      .add("interrupted", p.interrupted)
      .add("lastResult", p.lastResult)
      .add("lastCatalogue", p.lastCatalogue)
      .add("lastExplanation", p.lastExplanation)
      .add("lastBoxWords", p.lastBoxWords)
      .add("lastSeconds", p.lastSeconds);
  return o;
}

JsonObject rowJson(const BoxRow& r) {
  JsonObject o;
  o.add("rowId", r.rowId)
      .add("station", r.station)
      .add("stationStart", r.stationStart)
      .add("port", r.port)
      .add("device", r.device)
      .add("adapter", r.adapter)
      .add("box", r.box)
      .add("startedUtc", r.startedUtc)
      .add("endedUtc", r.endedUtc)
      .add("endedLocal", r.endedLocal)
      .add("bootloader", r.bootloader)
      .add("updatedAs", r.updatedAs)
      .add("image", r.image)
      .add("imageSize", r.imageSize)
      .add("imageSha256", r.imageSha256)
      .add("procedure", r.procedure)
      .add("result", r.result)
      .add("catalogue", r.catalogue)
      .add("explanation", r.explanation)
      .add("boxWords", r.boxWords)
      .add("message", r.message)
      .add("durationMs", r.durationMs)
      .add("bytesSent", r.bytesSent)
      .add("trace", r.trace)
      .add("toolVersion", r.toolVersion);
  return o;
}

bool portFromJson(std::string_view json, PortView& p) {
  const auto f = EventFields::parse(json);
  // Text that does not parse leaves p untouched.
  if (!f) return false;
  // Each field is overwritten with whatever the parser gives for its name; only percent names its
  // fallback, -1, which matches PortView's default outside a transfer.
  p.index = static_cast<size_t>(f->number("index"));
  p.label = f->text("label");
  p.device = f->text("device");
  p.adapter = f->text("adapter");
  p.box = static_cast<int>(f->number("box"));
  p.busy = f->flag("busy");
  p.phase = f->text("phase");
  p.version = f->text("version");
  p.announced = f->text("announced");
  p.procedure = f->text("procedure");
  p.percent = static_cast<int>(f->number("percent", -1));
  p.bytesSent = f->number("bytesSent");
  // The doubles are read from their field's text with strtod, which gives 0 where the text is no
  // number.
  p.bytesPerSecond = std::strtod(f->text("bytesPerSecond").c_str(), nullptr);
  p.waitingFor = f->text("waitingFor");
  p.waitingSeconds = f->number("waitingSeconds");
  p.ok = static_cast<int>(f->number("ok"));
  p.failed = static_cast<int>(f->number("failed"));
  p.interrupted = static_cast<int>(f->number("interrupted"));
  p.lastResult = f->text("lastResult");
  p.lastCatalogue = f->text("lastCatalogue");
  p.lastExplanation = f->text("lastExplanation");
  p.lastBoxWords = f->text("lastBoxWords");
  p.lastSeconds = std::strtod(f->text("lastSeconds").c_str(), nullptr);
  return true;
}

bool rowFromJson(std::string_view json, BoxRow& r) {
  const auto f = EventFields::parse(json);
  // As in portFromJson, unparsable text leaves r untouched; otherwise every field is assigned from
  // the name that rowJson wrote it under.
  if (!f) return false;
  r.rowId = f->text("rowId");
  r.station = f->text("station");
  r.stationStart = f->text("stationStart");
  r.port = f->text("port");
  r.device = f->text("device");
  r.adapter = f->text("adapter");
  r.box = static_cast<int>(f->number("box"));
  r.startedUtc = f->text("startedUtc");
  r.endedUtc = f->text("endedUtc");
  r.endedLocal = f->text("endedLocal");
  r.bootloader = f->text("bootloader");
  r.updatedAs = f->text("updatedAs");
  r.image = f->text("image");
  r.imageSize = f->number("imageSize");
  r.imageSha256 = f->text("imageSha256");
  r.procedure = f->text("procedure");
  r.result = f->text("result");
  r.catalogue = f->text("catalogue");
  r.explanation = f->text("explanation");
  r.boxWords = f->text("boxWords");
  r.message = f->text("message");
  r.durationMs = f->number("durationMs");
  r.bytesSent = f->number("bytesSent");
  r.trace = f->text("trace");
  r.toolVersion = f->text("toolVersion");
  return true;
}

}  // namespace padstation
