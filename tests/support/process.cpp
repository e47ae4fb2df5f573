/*
 * Starts a program with fork and execve on three pipes, gathers its stdout and stderr by polling,
 * and reaps it within time limits. collect() reads both pipes until the wanted text appears or
 * both streams close. exitCode() first collects to the end of output, then polls waitpid. A child
 * that outlives its limit is killed. The destructor closes the pipes and kills and reaps any child
 * that was not reaped, so no test leaves a process running.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace padload::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so poll then returns at once and the caller reports a time-out.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// The test's environment with `extra` added; an extra entry replaces one
// of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name keeps its '=', so extra "HOME=/x" replaces "HOME=..." but not "HOMEDIR=...". An
    // entry without '=' gives an empty name, which any extra entry matches.
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) : name_(argv.at(0)) {
  int in[2], outPipe[2], errPipe[2];
  // O_CLOEXEC closes the child's copies at exec. Only the descriptors that dup2 places on 0, 1 and
  // 2 survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  // Everything exec needs is prepared before the fork.
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; exitCode() then reports 127.
    _exit(127);
  }
  close(in[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  stdin_ = in[1];
  stdout_ = outPipe[0];
  stderr_ = errPipe[0];
  // A program that leaves without reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
}

// The moved-from object gets -1 everywhere, so its destructor closes and kills nothing.
Process::Process(Process&& other) noexcept
    : out(std::move(other.out)),
      err(std::move(other.err)),
      name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      reaped_(other.reaped_),
      code_(other.code_) {}

Process::~Process() {
  for (int fd : {stdin_, stdout_, stderr_})
    if (fd >= 0) close(fd);
  // Kills and reaps a child that was never waited for, so no zombie is left.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::type(const std::string& text) {
  ASSERT_GE(stdin_, 0);
  ASSERT_EQ(write(stdin_, text.data(), text.size()), ssize_t(text.size()));
}

void Process::closeInput() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

bool Process::seen(const std::string& text, int times) const {
  size_t at = 0;
  // Matches do not overlap: "aa" is seen twice in "aaaa" but not in "aaa".
  for (int i = 0; i < times; ++i, at += text.size()) {
    at = (watchErr_ ? err : out).find(text, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

bool Process::collect(const std::string& until, int limitMs, int times) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (stdout_ >= 0 || stderr_ >= 0) {
    if (!until.empty() && seen(until, times)) return true;
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    const int ready = poll(fds, 2, msLeft(end));
    // A signal interrupting poll retries with the time left recomputed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << name_ << ": no end of output within " << limitMs << " ms"
                    << (until.empty() ? "" : " (waiting for \"" + until + "\")") << "\nstdout:\n"
                    << out << "\nstderr:\n"
                    << err;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? stdout_ : stderr_;
      // POLLHUP or POLLERR also leads to a read, whose 0 or error closes that stream.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
  }
  // Both streams have ended: true only if the text was found or none was wanted.
  return until.empty() || seen(until, times);
}

bool Process::collectErr(const std::string& until, int limitMs) {
  watchErr_ = true;
  const bool found = collect(until, limitMs);
  watchErr_ = false;
  return found;
}

void Process::reap(int status) {
  reaped_ = true;
  // A death by signal n is reported as 128 + n, the shell's convention.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  reap(status);
  return false;
}

int Process::exitCode(int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  // With no text, collect() returns true only once both streams have closed, and false on
  // time-out.
  bool ended = collect("", limitMs);
  while (ended && running()) {
    if (msLeft(end) == 0) {
      ended = false;
      ADD_FAILURE() << name_ << ": still running after " << limitMs << " ms";
      break;
    }
    // Polls for the exit every 2 ms until the limit.
    usleep(2000);
  }
  if (!ended) {
    // On time-out the child is killed and reaped, so -1 never leaves a process behind.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reap(status);
    return -1;
  }
  return code_;
}

}  // namespace padload::test
