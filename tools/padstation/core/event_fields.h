#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace padstation {

// One status event line of `update`: a flat JSON object. Strings come
// unescaped; numbers, true, false and null as they are written.
class EventFields {
public:
  // Empty when the line is no flat JSON object.
  static std::optional<EventFields> parse(std::string_view line);

  std::string text(const std::string& key) const;  // "" when missing
  long long number(const std::string& key, long long missing = 0) const;
  bool flag(const std::string& key) const;  // true only for true
  bool has(const std::string& key) const { return fields_.count(key) != 0; }
  const std::string& event() const { return event_; }

private:
  std::map<std::string, std::string> fields_;
  std::string event_;
};

// A port's live line while its update waits and hears nothing (a `waiting`
// event): what it waits for and for how long, e.g. `waiting box_report, 29 s`
// or `waiting "finished!", 29 s`.
std::string waitingPhase(const EventFields& e);

}  // namespace padstation
