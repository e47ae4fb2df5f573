#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "monotonic.h"

namespace boxsim {

// The tool that boxsim starts after "--", with PADLOAD_COM1..PADLOAD_COM4
// pointing at the box's line (left as they are for an empty line path) and
// standard input and output inherited.
class ToolProcess {
public:
  ToolProcess() = default;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  bool start(const std::vector<std::string>& command, const std::string& linePath, std::string& error);
  // Readable once the process has ended (for poll()); -1 before start().
  int exitFd() const { return exitPipe_[0]; }
  // Waits until the process ends or the deadline passes; true when it ended.
  bool waitForExit(Micros deadline);
  void terminate();
  // Reaps the process: its exit code, or 128 + the signal that ended it.
  int reap();

private:
  pid_t pid_ = -1;
  int exitPipe_[2] = {-1, -1};
};

}  // namespace boxsim
