#include "platform/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace padload {

namespace {

// The child's descriptor for the status events.
constexpr int kEventsFd = 3;

// In the child, between fork and exec: system calls only. It runs in a
// process group of its own, so that a Ctrl-C on the station's terminal
// reaches it only through the station. A signal the station found ignored
// stays ignored (nohup): an ignored disposition survives exec, so only the
// others go back.
[[noreturn]] void execChild(pid_t station, const char* workDir, int input, int output, int events, int report,
                            char** argv, char** envp, const int* toDefault, size_t toDefaultCount) {
  setpgid(0, 0);
  for (size_t i = 0; i < toDefaultCount; ++i) ::signal(toDefault[i], SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The child ends, its port given back, when the station is gone, even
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

struct ChildProcess::Impl {
  pid_t pid = -1;
  int events = -1;
  int input = -1;
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}
ChildProcess::~ChildProcess() { closePipes(); }

const char* statusPipeVariable() { return "PADLOAD_STATUS_FD"; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

std::string ownExecutableDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

std::string runnableBeside(const std::string& dir, const std::string& name) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

void ChildProcess::closePipes() {
  if (impl_->events >= 0) ::close(impl_->events);
  if (impl_->input >= 0) ::close(impl_->input);
  impl_->events = impl_->input = -1;
}

bool ChildProcess::started() const { return impl_->pid > 0; }
WaitToken ChildProcess::eventsToken() const { return impl_->events; }

bool ChildProcess::start(const ChildSetup& setup, std::string& error) {
  closePipes();
  std::vector<std::string> args = {setup.program};
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<std::string> env = setup.environment;
  env.push_back(std::string(statusPipeVariable()) + "=" + std::to_string(kEventsFd));
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log = setup.outputFile.empty() ? "/dev/null" : setup.outputFile;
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
  Impl& c = *impl_;
  c.pid = fork();
  if (c.pid == 0)
    execChild(station, setup.workDir.c_str(), in[0], output, ev[1], report[1], argv.data(), envp.data(),
              setup.signalsToDefault.data(), setup.signalsToDefault.size());
  for (int fd : {output, in[0], ev[1], report[1]}) ::close(fd);
  c.input = in[1];
  c.events = ev[0];
  int execError = 0;
  const bool failed = c.pid > 0 && ::read(report[0], &execError, sizeof execError) == sizeof execError;
  ::close(report[0]);
  if (c.pid < 0 || failed) {
    error = c.pid < 0        ? "fork: " + std::string(std::strerror(errno))
            : execError < 0 ? setup.workDir + ": " + std::strerror(-execError)
                            : args[0] + ": " + std::strerror(execError);
    if (failed) wait();
    return false;
  }
  return true;
}

long ChildProcess::readEvents(char* buffer, size_t size) {
  const ssize_t n = ::read(impl_->events, buffer, size);
  if (n < 0 && errno == EINTR) return -1;
  return n < 0 ? 0 : static_cast<long>(n);
}

bool ChildProcess::writeInput(const char* text, size_t size) {
  return impl_->input >= 0 && ::write(impl_->input, text, size) == static_cast<ssize_t>(size);
}

void ChildProcess::closeInput() {
  if (impl_->input >= 0) ::close(impl_->input);
  impl_->input = -1;
}

void ChildProcess::passSignal(int number) {
  if (impl_->pid > 0) kill(impl_->pid, number);
}

int ChildProcess::wait() {
  int status = 0;
  while (waitpid(impl_->pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  impl_->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace padload
