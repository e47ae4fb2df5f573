#pragma once
#include <string>
#include <string_view>

#include "core/station_output.h"

namespace padstation {

// The JSON the page and MQTT give of a port and of a box: flat objects
// whose keys are the fields' names (`percent`, `lastResult`, `rowId`), so
// that one reader (EventFields) takes both back.

// A JSON string literal, quotes included; control characters and invalid
// bytes escaped so that any text (a box's words) stays one valid value.
std::string jsonQuoted(std::string_view text);

// Builds one flat object, key by key.
class JsonObject {
public:
  JsonObject& add(std::string_view key, std::string_view text);
  JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  JsonObject& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
  JsonObject& add(std::string_view key, long long number);
  JsonObject& add(std::string_view key, int number) { return add(key, static_cast<long long>(number)); }
  // size_t is one of these two, whichever the system makes it.
  JsonObject& add(std::string_view key, unsigned long number) { return add(key, static_cast<long long>(number)); }
  JsonObject& add(std::string_view key, unsigned long long number) { return add(key, static_cast<long long>(number)); }
  JsonObject& add(std::string_view key, double number);
  JsonObject& add(std::string_view key, bool flag);
  // A value already in JSON (an object, an array).
  JsonObject& addRaw(std::string_view key, std::string_view json);
  std::string text() const { return body_ + "}"; }

private:
  void key(std::string_view k);
  std::string body_ = "{";
};

// The port's fields; `station` first where the reader must know whose it is.
JsonObject portJson(const PortView& port);
JsonObject rowJson(const BoxRow& row);

// Back from JSON (what the line's server hears from a station); fields
// missing from the text stay at their defaults.
bool portFromJson(std::string_view json, PortView& port);
bool rowFromJson(std::string_view json, BoxRow& row);

}  // namespace padstation
