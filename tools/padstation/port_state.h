#pragma once
#include <string>

#include "update_child.h"

namespace padstation {

// One port of the station: its `update` and what its events said.
struct PortState {
  std::string label;   // as given on the command line
  std::string device;
  UpdateChild child;
  bool running = false;
  int exitCode = -1;
  // Boxes so far.
  int ok = 0;
  int failed = 0;
  int interrupted = 0;
  // The box in progress.
  bool boxOpen = false;
  std::string version;    // the one it is updated as
  std::string announced;  // the one it announced, when that differs
  std::string phase = "starting";
  int percent = -1;
  // The last box's result, for the live line.
  std::string last = "-";

  int boxes() const { return ok + failed + interrupted; }
};

}  // namespace padstation
