#pragma once
#include <optional>
#include <string>
#include <vector>

#include "box_versions.h"
#include "faults.h"
#include "pty_link.h"

namespace boxsim {

struct Options {
  // The bootloader each box plays: one version for every box, or a list
  // that gives box n the n-th version (and as many boxes as it names).
  std::vector<Version> versions{Version{24, 2}};
  bool hexVersionLine = false;
  std::string outPath = "boxsim-image.pad";
  unsigned boxes = 1;
  unsigned lineRateBps = 0;     // 0: unpaced
  unsigned replyDelayMs = 0;    // added to every byte on its way to the tool
  bool quiet = false;
  std::string linkPath;         // empty: no symbolic link
  std::string devicePath;       // a serial device to play the box on; empty: a pseudo-terminal
  unsigned timeoutSeconds = 600;
  Faults faults;
  // The boxes (from 1) the faults are played on; empty: every box. With a
  // list, a failed box does not end the play: the next box waits for the
  // next tool that opens the line (a station's fresh run on its port).
  std::vector<unsigned> faultBoxes;
  std::string expectPatch;      // image the tool rewrites the ids of (--link mode)
  std::optional<UartSetup> uart; // the box's UART set up otherwise than its model
  HiddenSettings hidden;         // line settings boxsim cannot see (--hidden-settings)
  std::string replayPath;       // a wire trace whose box side is played; empty: play --version
  std::vector<std::string> command;  // after "--"; empty: wait for a tool
};

// What boxsim needs to know of the tool's command line: whether it asks
// for the ids to be rewritten (-x) and the image it names (the first
// argument that is not an option or an option's value). A tool started
// through env is read past env's own arguments.
struct ToolRequest {
  bool rewriteIds = false;
  std::string imagePath;
};
ToolRequest readToolCommand(const std::vector<std::string>& command);

enum class ParseOutcome { Run, Help, BadUsage };

// Reads the command line. BadUsage leaves the reason in `error`.
ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error);
std::string usageText();

// Where box n writes its image: the --out path for the first box, and for
// the others the same name with "-n" before the extension.
std::string outPathForBox(const std::string& outPath, int boxNumber);

}  // namespace boxsim
