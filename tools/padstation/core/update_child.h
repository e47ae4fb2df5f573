#pragma once
#include <string>
#include <vector>

#include "core/station_settings.h"
#include "platform/process/child_process.h"

namespace padstation {

// One `update -l` on one port: its status events come through a pipe (on
// Linux its descriptor 3, named by PADLOAD_STATUS_FD; on Windows an
// inherited handle, named by PADLOAD_STATUS_HANDLE), its answers go to its
// standard input, its console output to the port's log file or nowhere. It
// runs in the port's own working directory (portWorkDir) and ends when the
// station is gone (platform/process/child_process.h).
class UpdateChild {
public:
  UpdateChild() = default;
  ~UpdateChild();
  UpdateChild(const UpdateChild&) = delete;
  UpdateChild& operator=(const UpdateChild&) = delete;

  // Starts the program, its wire traces going to `traceBase` (empty: none)
  // and the signals `toDefault` set back to their default (those the
  // station found ignored stay ignored); false with the reason in `error`.
  bool start(const StationSettings& s, size_t portIndex, const std::string& traceBase,
             const std::vector<int>& toDefault, std::string& error);
  bool started() const { return child_.started(); }

  padload::WaitToken eventsToken() const { return child_.eventsToken(); }
  // Reads what has arrived and appends the complete lines to `lines`.
  // False at the end of the events (the program has ended or is ending).
  bool readEvents(std::vector<std::string>& lines);
  // Answers the question for another box.
  void answer(bool another);
  // Passes the station's signal on: the update gives its port back and ends.
  void signal(int signo);
  // Waits for the program's end: its exit status, 128 + the signal that
  // ended it.
  int wait();

private:
  padload::ChildProcess child_;
  std::string pending_;
};

// Where each port's update runs, under the station's working directory: a
// directory of its own per port, named for it (portWorkDir).
inline constexpr const char* kPortsDir = "padstation-ports";
std::string portWorkDir(const std::string& port);
// A port as part of a file name: its path with '/' (and a Windows name's
// '\\' and ':') as '_', without a leading '_' ("dev_ttyUSB0"; "\\.\COM3" is
// "COM3").
std::string portFileName(const std::string& port);

// The file the port's log goes to (--logs).
std::string logPath(const StationSettings& s, size_t portIndex);

// The update program padstation runs by default: `update` beside its own
// executable when there is one, else the name, looked up in PATH.
std::string defaultUpdatePath();

}  // namespace padstation
