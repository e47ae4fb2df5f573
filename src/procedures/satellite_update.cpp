/*
 * Maps the first three letters of a service name to its menu code, then sends that code once the
 * menu is up at its speed; the tool does not wait for the update that follows.
 */
#include "procedures/satellite_update.h"

#include <cctype>

#include "messages/messages.h"
#include "procedures/menu_dialogue.h"

namespace padload {

namespace {

struct Service {
  const char* prefix;
  const char* code;
};

constexpr Service kServices[] = {
    {"EOL", "5"},  // Europe Online
    {"ORB", "6"},
    {"MIX", "8"},  // whichever method is available
};

}  // namespace

std::optional<std::string> satelliteServiceCode(const std::string& name) {
  // A name shorter than three characters keeps what it has; "eo" becomes "EO", and an empty name
  // becomes "", and neither matches any service.
  std::string prefix = name.substr(0, 3);
  for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Service& s : kServices)
    if (prefix == s.prefix) return std::string(s.code);
  return std::nullopt;
}

int StartSatelliteUpdate(SerialPort& port, const std::string& serviceCode) {
  if (!awaitBoxText(port, "choice!:")) return 1;
  if (!switchToMenuSpeed(port)) return 1;
  if (!sendToBox(port, {reinterpret_cast<const uint8_t*>(serviceCode.data()), serviceCode.size()})) return 1;
  printLine(Stream::Out, Msg::Done);
  printLine(Stream::Out, Msg::PleaseBePatient);
  return 0;
}

}  // namespace padload
