#include "faults.h"

namespace boxsim {

std::vector<uint8_t> garbage(size_t count, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(1, 255);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = uint8_t(byte(random));
  return bytes;
}

bool sendPrompt(Line& line, const Faults& faults, std::mt19937& random, std::string_view prompt) {
  if (faults.garbageBytes > 0 && !line.write(garbage(faults.garbageBytes, random))) return false;
  return line.write(prompt);
}

}  // namespace boxsim
