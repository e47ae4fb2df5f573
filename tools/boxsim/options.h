#pragma once
#include <string>
#include <vector>

#include "box_versions.h"
#include "faults.h"

namespace boxsim {

struct Options {
  Version version{24, 2};
  bool hexVersionLine = false;
  std::string outPath = "boxsim-image.pad";
  unsigned boxes = 1;
  unsigned lineRateBps = 0;     // 0: unpaced
  bool quiet = false;
  std::string linkPath;         // empty: no symbolic link
  unsigned timeoutSeconds = 600;
  Faults faults;
  std::vector<std::string> command;  // after "--"; empty: wait for a tool
};

enum class ParseOutcome { Run, Help, BadUsage };

// Reads the command line. BadUsage leaves the reason in `error`.
ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error);
std::string usageText();

// Where box n writes its image: the --out path for the first box, and for
// the others the same name with "-n" before the extension.
std::string outPathForBox(const std::string& outPath, int boxNumber);

}  // namespace boxsim
