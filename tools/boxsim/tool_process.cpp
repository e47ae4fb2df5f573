#include "tool_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace boxsim {

namespace {

// SIGCHLD tells the main loop through a pipe, so the loop can wait for the
// tool's end in the same poll() as for the line.
int gExitPipeWrite = -1;

void onChildSignal(int) {
  int saved = errno;
  if (gExitPipeWrite >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t n = write(gExitPipeWrite, &byte, 1);
  }
  errno = saved;
}

}  // namespace

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    terminate();
    reap();
  }
  for (int fd : exitPipe_)
    if (fd >= 0) close(fd);
}

bool ToolProcess::start(const std::vector<std::string>& command, const std::string& linePath, std::string& error) {
  if (pipe2(exitPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  gExitPipeWrite = exitPipe_[1];
  struct sigaction action {};
  action.sa_handler = onChildSignal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);

  // Without a line of boxsim's (a device: the tool is on the cable's other
  // end) the tool keeps the ports it was given.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (linePath.empty() || std::strncmp(*e, "PADLOAD_COM", 11) != 0) environment.emplace_back(*e);
  if (!linePath.empty())
    for (int n = 1; n <= 4; ++n) environment.push_back("PADLOAD_COM" + std::to_string(n) + "=" + linePath);

  std::vector<char*> envp;
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& s : command) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  int rc = posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    pid_ = -1;
    error = command[0] + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

bool ToolProcess::waitForExit(Micros deadline) {
  for (;;) {
    pollfd p{exitPipe_[0], POLLIN, 0};
    int ready = poll(&p, 1, pollTimeoutMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ToolProcess::terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

int ToolProcess::reap() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace boxsim
