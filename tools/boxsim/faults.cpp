/*
 * Turns a fault text into a StreamFault and makes the random line noise that sendPrompt writes in
 * front of a prompt. The caller passes the random generator in, so the noise follows that
 * generator's state.
 */
#include "faults.h"

#include <charconv>
#include <utility>

namespace boxsim {

std::optional<StreamFault> parseStreamFault(std::string_view text) {
  static constexpr std::pair<std::string_view, StreamFaultKind> kNames[] = {
      {"error", StreamFaultKind::ErrorLine}, {"stop", StreamFaultKind::Stop},
      {"signal", StreamFaultKind::Signal},   {"flash-id", StreamFaultKind::FlashId},
      {"colons", StreamFaultKind::Colons},   {"silence", StreamFaultKind::Silence},
      {"hangup", StreamFaultKind::HangUp},
  };
  // The text must be name:count, split at the first colon. For example, "stop:20000" gives Stop
  // after 20000 bytes, while "stop:", "stop:20k" or an unknown name give nothing.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, colon);
  const std::string_view count = text.substr(colon + 1);
  StreamFault fault;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), fault.afterBytes);
  if (count.empty() || ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  for (const auto& [known, kind] : kNames)
    if (name == known) {
      fault.kind = kind;
      return fault;
    }
  return std::nullopt;
}

std::vector<uint8_t> garbage(size_t count, std::mt19937& random) {
  // Drawing from 1 to 255 is what keeps NUL out of the noise.
  std::uniform_int_distribution<int> byte(1, 255);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = uint8_t(byte(random));
  return bytes;
}

bool sendPrompt(Line& line, const Faults& faults, std::mt19937& random, std::string_view prompt) {
  // When garbage is asked for and its write fails, the prompt is not sent at all.
  if (faults.garbageBytes > 0 && !line.write(garbage(faults.garbageBytes, random))) return false;
  return line.write(prompt);
}

}  // namespace boxsim
