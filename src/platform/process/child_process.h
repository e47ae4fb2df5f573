#pragma once
// A child program the station runs and watches: its arguments and whole
// environment given, in a working directory of its own, its console output
// to a file (or nowhere), its answers through a pipe to its standard input
// and its status events through a pipe the platform names to it in the
// environment (statusPipeVariable()). It ends when the station is gone.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/station_signals.h"

namespace padload {

struct ChildSetup {
  std::string program;                   // a path, or a name looked up in PATH
  std::vector<std::string> args;         // after the program's name
  std::vector<std::string> environment;  // every entry, "NAME=value"
  std::string workDir;                   // made beforehand
  std::string outputFile;                // appended to; empty: the null device
  std::vector<int> signalsToDefault;     // POSIX: set back to SIG_DFL in the child
};

class ChildProcess {
public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; false with the reason in `error` (the directory or
  // the program named).
  bool start(const ChildSetup& setup, std::string& error);
  bool started() const;
  // Ready when events have arrived or they have ended.
  WaitToken eventsToken() const;
  // Reads what has arrived without waiting: the byte count, 0 at the end
  // of the events, -1 when nothing is there now.
  long readEvents(char* buffer, size_t size);
  // Writes to the child's standard input; false when it did not take it.
  bool writeInput(const char* text, size_t size);
  void closeInput();
  // Passes a station signal on (POSIX: the signal itself; Win32: a
  // Ctrl-Break to the child's process group).
  void passSignal(int number);
  // Waits for the end: its exit status, 128 + the signal that ended it.
  int wait();
  // Closes the pipes of a run that is over.
  void closePipes();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The variable a child reads its status pipe from.
const char* statusPipeVariable();
// This process's environment, every entry "NAME=value".
std::vector<std::string> currentEnvironment();
// The folder of this program's executable; empty when unknown.
std::string ownExecutableDir();
// A file in `dir` named `name` that can be run (Win32: `name`.exe), or empty.
std::string runnableBeside(const std::string& dir, const std::string& name);

}  // namespace padload
