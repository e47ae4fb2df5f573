#include "box.h"

namespace boxsim {

BoxOutcome playBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random) {
  switch (setup.model.generation) {
    case Generation::XmodemPrompt:
      return playXmodemPromptBox(line, setup, report, random);
    case Generation::PacketLoader:
      return playPacketLoaderBox(line, setup, report, random);
  }
  return BoxOutcome{false, "generation not played"};
}

std::string lineEventText(const Line& line, LineEvent event) {
  switch (event) {
    case LineEvent::Data:
      return "data";
    case LineEvent::Timeout:
      return "the tool went silent";
    case LineEvent::ToolGone:
      return line.toolGoneReason();
    case LineEvent::GaveUp:
      return "boxsim's time limit ran out";
    case LineEvent::HungUp:
      return "the line was hung up";
  }
  return "unknown";
}

}  // namespace boxsim
