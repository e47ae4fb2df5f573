#include "core/update_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace padstation {

namespace {

// The child's descriptor for the status events.
constexpr int kEventsFd = 3;

// A path as the child sees it from its own working directory.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

// The environment of the child: ours, with COM1 pointing at the port and
// the events going to descriptor 3; the files the tool reads from the
// environment named so that its own working directory does not change them.
// A port given as a COM number is named to the tool by its own variable, so
// that its words about a missing device name the variable the operator set.
std::vector<std::string> childEnvironment(const std::string& device, const std::string& variable,
                                          const std::string& trace) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // A trace of the station's own environment would be one file for every
    // port: traces are the station's to name (--traces).
    if (entry.starts_with("PADLOAD_COM1=") || entry.starts_with("PADLOAD_STATUS_FD=") ||
        entry.starts_with("PADLOAD_PORT_VARIABLE=") || entry.starts_with("PADLOAD_TRACE="))
      continue;
    for (const char* file : {"PADLOAD_HYPER_IMAGE=", "PADLOAD_STATUS_FILE="})
      if (entry.starts_with(file)) entry = file + absolute(entry.substr(std::strlen(file)));
    env.push_back(entry);
  }
  env.push_back("PADLOAD_COM1=" + absolute(device));
  if (!variable.empty()) env.push_back("PADLOAD_PORT_VARIABLE=" + variable);
  if (!trace.empty()) env.push_back("PADLOAD_TRACE=" + absolute(trace));
  env.push_back("PADLOAD_STATUS_FD=" + std::to_string(kEventsFd));
  return env;
}

// In the child, between fork and exec: system calls only.
// A signal the station found ignored stays ignored in the update (nohup):
// an ignored disposition survives exec, so only the others go back.
[[noreturn]] void execUpdate(pid_t station, const char* workDir, int input, int output, int events, int report,
                             char** argv, char** envp, const int* toDefault, size_t toDefaultCount) {
  setpgid(0, 0);
  for (size_t i = 0; i < toDefaultCount; ++i) ::signal(toDefault[i], SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The update ends, its port given back, when the station is gone, even
  // by SIGKILL: nobody would record its boxes or end its loop. A station
  // that went before the request took effect is seen in the parent.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != station) _exit(128 + SIGTERM);
  if (chdir(workDir) != 0) {
    const int error = -errno;  // negative: the directory, not the program
    (void)!::write(report, &error, sizeof error);
    _exit(127);
  }
  dup2(output, 1);
  dup2(output, 2);
  dup2(input, 0);
  dup2(events, kEventsFd);
  fcntl(kEventsFd, F_SETFD, 0);
  execvpe(argv[0], argv, envp);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::string defaultUpdatePath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Installed, the tool is "padload"; in a build tree it is "update".
  if (!ec) {
    for (const char* name : {"padload", "update"}) {
      const auto beside = self.parent_path() / name;
      if (access(beside.c_str(), X_OK) == 0) return beside.string();
    }
  }
  return "padload";
}

std::string logPath(const StationSettings& s, size_t portIndex) {
  return s.logDir + "/padstation-" + portFileName(s.ports[portIndex]) + ".log";
}

std::string portFileName(const std::string& port) {
  std::string name = port;
  for (char& c : name)
    if (c == '/') c = '_';
  while (!name.empty() && name[0] == '_') name.erase(0, 1);
  return name;
}

std::string portWorkDir(const std::string& port) { return std::string(kPortsDir) + "/" + portFileName(port); }

UpdateChild::~UpdateChild() { closeDescriptors(); }

void UpdateChild::closeDescriptors() {
  if (events_ >= 0) ::close(events_);
  if (input_ >= 0) ::close(input_);
  events_ = input_ = -1;
  pending_.clear();
}

bool UpdateChild::start(const StationSettings& s, size_t portIndex, const std::string& traceBase,
                        const std::vector<int>& toDefault, std::string& error) {
  closeDescriptors();  // of the port's run before
  const std::string& program = s.updatePath.empty() ? defaultUpdatePath() : s.updatePath;
  std::vector<std::string> args = {program.find('/') == std::string::npos ? program : absolute(program), "-l"};
  args.insert(args.end(), s.updateOptions.begin(), s.updateOptions.end());
  args.push_back(absolute(s.image));
  std::vector<std::string> env = childEnvironment(s.devices[portIndex], portVariable(s.ports[portIndex]), traceBase);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each port's run has a working directory of its own (for hyper.pad):
  // a first-generation box on one port never waits for another's.
  const std::string workDir = absolute(portWorkDir(s.ports[portIndex]));
  for (const std::string& dir : {absolute(kPortsDir), workDir})
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = dir + ": " + std::strerror(errno);
      return false;
    }
  const std::string log = s.logDir.empty() ? "/dev/null" : logPath(s, portIndex);
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output < 0) {
    error = log + ": " + std::strerror(errno);
    return false;
  }
  int in[2], ev[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(ev, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(output);
    return false;
  }
  const pid_t station = getpid();
  pid_ = fork();
  if (pid_ == 0) execUpdate(station, workDir.c_str(), in[0], output, ev[1], report[1], argv.data(), envp.data(),
                          toDefault.data(), toDefault.size());
  for (int fd : {output, in[0], ev[1], report[1]}) ::close(fd);
  input_ = in[1];
  events_ = ev[0];
  int execError = 0;
  const bool failed = pid_ > 0 && ::read(report[0], &execError, sizeof execError) == sizeof execError;
  ::close(report[0]);
  if (pid_ < 0 || failed) {
    error = pid_ < 0       ? "fork: " + std::string(std::strerror(errno))
            : execError < 0 ? workDir + ": " + std::strerror(-execError)
                            : args[0] + ": " + std::strerror(execError);
    if (failed) wait();
    return false;
  }
  return true;
}

bool UpdateChild::readEvents(std::vector<std::string>& lines) {
  char buffer[8192];
  const ssize_t n = ::read(events_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(pending_.substr(start, end - start));
  pending_.erase(0, start);
  return true;
}

void UpdateChild::answer(bool another) {
  if (input_ < 0) return;
  const char* text = another ? "y\n" : "n\n";
  if (::write(input_, text, 2) != 2 || !another) {
    ::close(input_);
    input_ = -1;
  }
}

void UpdateChild::signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

int UpdateChild::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0)
    if (errno != EINTR) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace padstation
