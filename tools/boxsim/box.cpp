/*
 * Sends each simulated box to the play function for its model's generation, writes an accepted
 * image to its file, and turns how the line ended an exchange into a short phrase for a verdict.
 */
#include "box.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boxsim {

BoxOutcome playBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  switch (setup.model.generation) {
    case Generation::XmodemPrompt:
      return playXmodemPromptBox(line, setup, report, random);
    case Generation::Menu:
      return playMenuBox(line, setup, report, random);
    case Generation::HyperMenu:
      return playHyperMenuBox(line, setup, report, random);
    case Generation::XmodemReport:
      return playXmodemReportBox(line, setup, report, random);
    case Generation::PacketLoader:
      return playPacketLoaderBox(line, setup, report, random);
  }
  // Reached only when the generation holds a value outside the listed enumerators.
  return BoxOutcome{false, "generation not played"};
}

bool writeImageFile(const std::string& path, std::span<const uint8_t> image, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  // The file is closed even when the write fell short, and a failing close also counts as a failed
  // write.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) error = path + ": write failed";
  return ok;
}

std::string lineEventText(const Line& line, LineEvent event) {
  switch (event) {
    case LineEvent::Data:
      return "data";
    case LineEvent::Timeout:
      return "the tool went silent";
    case LineEvent::ToolGone:
      // The reason comes from the line itself.
      return line.toolGoneReason();
    case LineEvent::GaveUp:
      return "boxsim's time limit ran out";
    case LineEvent::HungUp:
      return "the line was hung up";
  }
  return "unknown";
}

}  // namespace boxsim
