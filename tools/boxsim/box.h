#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "box_versions.h"
#include "faults.h"
#include "image_check.h"
#include "line.h"
#include "report.h"

namespace boxsim {

// Everything one simulated box needs to play its part.
struct BoxSetup {
  int number = 1;              // 1 for the first box in loop mode
  BoxModel model;              // the bootloader it plays
  bool hexVersionLine = false; // announce the version in the hexadecimal form
  std::string outPath;         // where an accepted image is written
  // The image file the tool was asked to rewrite the ids of (-x); empty
  // when it was not.
  std::span<const uint8_t> patchedFrom;
  // The image file named in the tool's command (no path when boxsim was
  // not given the command). The packet loader compares what it received
  // with that file's payload.
  std::shared_ptr<const ToolImageFile> toolImage = std::make_shared<ToolImageFile>();
  Faults faults;
};

struct BoxOutcome {
  bool imageIntact = false;
  std::string verdict;         // one line, without the "box N: " prefix
};

// A box that did not take an image, and why.
inline BoxOutcome failure(std::string verdict) { return BoxOutcome{false, std::move(verdict)}; }

// Plays one box of the generation its model names.
BoxOutcome playBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// Plays a box whose bootloader announces "Now start download" and takes the
// image by XMODEM.
BoxOutcome playXmodemPromptBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// Plays a menu bootloader: version line, menu, answer, image stream.
BoxOutcome playMenuBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);
// The same from the version line on, once the tool has reached the box.
BoxOutcome continueWithMenu(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// Plays a first-generation bootloader: menu, the hyper bootloader as a
// file, then the hyper bootloader taking the image.
BoxOutcome playHyperMenuBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// Plays 5.1 or 5.3: XMODEM after its request, then its report on the image.
BoxOutcome playXmodemReportBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// Writes an accepted image to its file; false with the reason in `error`.
bool writeImageFile(const std::string& path, std::span<const uint8_t> image, std::string& error);
// Plays a packet-loader box, woken by "loadimage".
BoxOutcome playPacketLoaderBox(Line& line, const BoxSetup& setup, const Reporter& report, std::mt19937& random);

// Describes how the line ended an exchange, for a verdict.
std::string lineEventText(const Line& line, LineEvent event);

}  // namespace boxsim
