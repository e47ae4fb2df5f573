#include "core/update_child.h"

#include <cstring>
#include <filesystem>

namespace padstation {

namespace {

// A path as the child sees it from its own working directory.
std::string absolute(const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute()) return path;
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

// A device as the child is to open it: a device path from its own working
// directory; a COM port's name as it is (COM7, \\.\COM7).
std::string childDevice(const std::string& device) {
  const bool comName = device.size() > 3 && (device.compare(0, 3, "COM") == 0 || device.compare(0, 3, "com") == 0) &&
                       device.find_first_not_of("0123456789", 3) == std::string::npos;
  return comName ? device : absolute(device);
}

bool startsWith(const std::string& entry, const char* name) { return entry.compare(0, std::strlen(name), name) == 0; }

// The environment of the child: ours, with COM1 pointing at the port (the
// status pipe's variable is the platform's to add); the files the tool
// reads from the environment named so that its own working directory does
// not change them. A port given as a COM number is named to the tool by its
// own variable, so that its words about a missing device name the variable
// the operator set.
std::vector<std::string> childEnvironment(const std::string& device, const std::string& variable,
                                          const std::string& trace) {
  std::vector<std::string> env;
  const std::string statusPipe = std::string(padload::statusPipeVariable()) + "=";
  for (std::string entry : padload::currentEnvironment()) {
    // A trace of the station's own environment would be one file for every
    // port: traces are the station's to name (--traces).
    if (startsWith(entry, "PADLOAD_COM1=") || startsWith(entry, "PADLOAD_STATUS_FD=") ||
        startsWith(entry, statusPipe.c_str()) || startsWith(entry, "PADLOAD_PORT_VARIABLE=") ||
        startsWith(entry, "PADLOAD_TRACE="))
      continue;
    for (const char* file : {"PADLOAD_HYPER_IMAGE=", "PADLOAD_STATUS_FILE="})
      if (startsWith(entry, file)) entry = file + absolute(entry.substr(std::strlen(file)));
    env.push_back(entry);
  }
  env.push_back("PADLOAD_COM1=" + childDevice(device));
  if (!variable.empty()) env.push_back("PADLOAD_PORT_VARIABLE=" + variable);
  if (!trace.empty()) env.push_back("PADLOAD_TRACE=" + absolute(trace));
  return env;
}

}  // namespace

std::string defaultUpdatePath() {
  const std::string dir = padload::ownExecutableDir();
  // Installed, the tool is "padload"; in a build tree it is "update".
  if (!dir.empty()) {
    for (const char* name : {"padload", "update"}) {
      const std::string beside = padload::runnableBeside(dir, name);
      if (!beside.empty()) return beside;
    }
  }
  return "padload";
}

std::string logPath(const StationSettings& s, size_t portIndex) {
  return s.logDir + "/padstation-" + portFileName(s.ports[portIndex]) + ".log";
}

std::string portFileName(const std::string& port) {
  // A Windows device name without its prefix ("\\.\COM3" is "COM3").
  std::string name = port.compare(0, 4, "\\\\.\\") == 0 ? port.substr(4) : port;
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  while (!name.empty() && name[0] == '_') name.erase(0, 1);
  return name;
}

std::string portWorkDir(const std::string& port) { return std::string(kPortsDir) + "/" + portFileName(port); }

UpdateChild::~UpdateChild() = default;

bool UpdateChild::start(const StationSettings& s, size_t portIndex, const std::string& traceBase,
                        const std::vector<int>& toDefault, std::string& error) {
  child_.closePipes();  // of the port's run before
  pending_.clear();
  const std::string& program = s.updatePath.empty() ? defaultUpdatePath() : s.updatePath;
  padload::ChildSetup setup;
  const bool bare = program.find('/') == std::string::npos && program.find('\\') == std::string::npos;
  setup.program = bare ? program : absolute(program);
  setup.args.push_back("-l");
  setup.args.insert(setup.args.end(), s.updateOptions.begin(), s.updateOptions.end());
  setup.args.push_back(absolute(s.image));
  setup.environment = childEnvironment(s.devices[portIndex], portVariable(s.ports[portIndex]), traceBase);
  setup.signalsToDefault = toDefault;
  setup.outputFile = s.logDir.empty() ? "" : logPath(s, portIndex);

  // Each port's run has a working directory of its own (for hyper.pad):
  // a first-generation box on one port never waits for another's.
  setup.workDir = absolute(portWorkDir(s.ports[portIndex]));
  for (const std::string& dir : {absolute(kPortsDir), setup.workDir}) {
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec) {
      error = dir + ": " + ec.message();
      return false;
    }
  }
  return child_.start(setup, error);
}

bool UpdateChild::readEvents(std::vector<std::string>& lines) {
  char buffer[8192];
  const long n = child_.readEvents(buffer, sizeof buffer);
  if (n < 0) return true;
  if (n == 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(pending_.substr(start, end - start));
  pending_.erase(0, start);
  return true;
}

void UpdateChild::answer(bool another) {
  const char* text = another ? "y\n" : "n\n";
  if (!child_.writeInput(text, 2) || !another) child_.closeInput();
}

void UpdateChild::signal(int signo) { child_.passSignal(signo); }

int UpdateChild::wait() { return child_.wait(); }

}  // namespace padstation
