// Measuring tool for bench/xmodem_bench.sh.
//
//   run --result FILE [--phase FROM UNTIL] -- COMMAND...
//       Runs COMMAND and writes its wall time and CPU time (user, sys; the
//       process and the children it waited for) to FILE. With --phase the
//       command's stdout and stderr pass through this program, which also
//       notes the time between the first appearance of FROM and of UNTIL.
//
//   rx-link --result FILE --dir DIR [--stdio] -- SENDER...
//       Starts lrzsz rx on a pseudo-terminal link (rx behind a socket pair
//       and a relay, as in the end-to-end test), then SENDER. Arguments
//       "{tty}" become the line's device path; with --stdio the line is
//       SENDER's stdin and stdout. Writes the sender's wall and CPU time and
//       rx's CPU time to FILE; rx's file is DIR/received.bin.
//
//   send-file TTY FILE
//       The tool's XMODEM sender on its own: opens TTY as a serial port at
//       115200 bit/s and sends FILE.
//
// Results are "key value" lines, times in seconds.

#include <fstream>
#include <iterator>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/port/serial_port.h"
#include "serial/xmodem_sender.h"
#include "support/rx_link.h"

namespace {

using padload::test::monotonicSeconds;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct Measured {
  int status = -1;
  double wall = 0;
  rusage usage{};
};

int usage() {
  std::fprintf(stderr,
               "usage: xmodem_bench_helper run --result FILE [--phase FROM UNTIL] -- COMMAND...\n"
               "       xmodem_bench_helper rx-link --result FILE --dir DIR [--stdio] -- SENDER...\n"
               "       xmodem_bench_helper send-file TTY FILE\n");
  return 2;
}

// Starts argv with stdin/stdout replaced where asked (-1: inherited).
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0) || (err >= 0 && dup2(err, 2) < 0)) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void reap(pid_t pid, Measured& m, double started) {
  int raw = 0;
  while (wait4(pid, &raw, 0, &m.usage) < 0 && errno == EINTR) {
  }
  m.wall = monotonicSeconds() - started;
  m.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool writeResult(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0;
}

std::string timesOf(const std::string& prefix, const Measured& m) {
  char line[256];
  std::snprintf(line, sizeof line, "%sstatus %d\n%swall %.6f\n%suser %.6f\n%ssys %.6f\n", prefix.c_str(), m.status,
                prefix.c_str(), m.wall, prefix.c_str(), seconds(m.usage.ru_utime), prefix.c_str(),
                seconds(m.usage.ru_stime));
  return line;
}

// Passes the child's output through and notes when the two marks first
// appear. The marks are searched in a sliding window, so a mark split
// across two reads is still found.
void watchOutput(int fd, const std::string& from, const std::string& until, double& fromAt, double& untilAt) {
  std::string window;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const double now = monotonicSeconds();
    (void)!write(2, buffer, static_cast<size_t>(n));
    window.append(buffer, static_cast<size_t>(n));
    if (fromAt < 0 && window.find(from) != std::string::npos) fromAt = now;
    if (fromAt >= 0 && untilAt < 0 && window.find(until) != std::string::npos) untilAt = now;
    const size_t keep = std::max(from.size(), until.size());
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
}

int runCommand(const std::string& result, const std::string& from, const std::string& until,
               const std::vector<std::string>& command) {
  const bool phase = !from.empty();
  int out[2] = {-1, -1};
  if (phase && pipe2(out, O_CLOEXEC) != 0) return 1;
  const double started = monotonicSeconds();
  const pid_t pid = spawn(command, -1, out[1], out[1]);
  if (pid < 0) return 1;
  double fromAt = -1, untilAt = -1;
  if (phase) {
    close(out[1]);
    watchOutput(out[0], from, until, fromAt, untilAt);
    close(out[0]);
  }
  Measured m;
  reap(pid, m, started);
  std::string text = timesOf("", m);
  if (phase && fromAt >= 0 && untilAt >= 0) text += "phase " + std::to_string(untilAt - fromAt) + "\n";
  return writeResult(result, text) ? m.status : 1;
}

int rxLink(const std::string& result, const std::string& dir, bool stdio, std::vector<std::string> sender) {
  padload::test::RxLink link;
  if (!link.start(dir, "received.bin", dir + "/rx.log")) {
    std::fprintf(stderr, "rx link: %s\n", link.error().c_str());
    return 1;
  }
  for (auto& a : sender)
    if (a == "{tty}") a = link.slavePath();
  const double started = monotonicSeconds();
  const pid_t pid = spawn(sender, stdio ? link.slaveFd() : -1, stdio ? link.slaveFd() : -1, -1);
  if (pid < 0) return 1;
  Measured s;
  reap(pid, s, started);
  Measured rx;
  rx.status = link.finish(30000, &rx.usage);
  rx.wall = monotonicSeconds() - started;
  return writeResult(result, timesOf("", s) + timesOf("rx_", rx)) && s.status == 0 && rx.status == 0 ? 0 : 1;
}

int sendFile(const std::string& tty, const std::string& file) {
  padload::PortHandle port = padload::openSerialDevice(tty);
  if (port == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", tty.c_str());
    return 1;
  }
  padload::LineSettings line;
  line.baudRate = 115200;
  if (!port->applySettings(line)) return 1;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  return padload::XmodemSendImage(*port, image);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& mode = args[0];
  if (mode == "send-file") return args.size() == 3 ? sendFile(args[1], args[2]) : usage();

  std::string result, dir, from, until;
  bool stdio = false;
  size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--result" && i + 1 < args.size()) {
      result = args[++i];
    } else if (args[i] == "--dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--phase" && i + 2 < args.size()) {
      from = args[++i];
      until = args[++i];
    } else if (args[i] == "--stdio") {
      stdio = true;
    } else {
      return usage();
    }
  }
  if (i + 1 >= args.size() || result.empty()) return usage();
  const std::vector<std::string> command(args.begin() + static_cast<long>(i) + 1, args.end());
  if (mode == "run") return runCommand(result, from, until, command);
  if (mode == "rx-link" && !dir.empty()) return rxLink(result, dir, stdio, command);
  return usage();
}
