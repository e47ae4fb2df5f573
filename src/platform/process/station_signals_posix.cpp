#include "platform/process/station_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace padload {

namespace {

// The signals reach the loop through this pipe, a byte each.
int gSignalPipe[2] = {-1, -1};

void onSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool waitForAny(std::vector<WaitEntry>& entries, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const WaitEntry& e : entries)
    fds.push_back({static_cast<int>(e.token), static_cast<short>(e.forWriting ? POLLOUT : POLLIN), 0});
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].ready = ready > 0 && (fds[i].revents & (entries[i].forWriting ? POLLOUT | POLLERR | POLLHUP
                                                                                : POLLIN | POLLHUP | POLLERR)) != 0;
  return ready >= 0 || errno == EINTR;
}

// A signal ignored when the station started (nohup, a service manager)
// stays ignored: the station takes no handler for it, and its children
// inherit the ignoring, as the tool itself keeps it.
std::vector<int> installStationSignals() {
  std::vector<int> toDefault;
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return toDefault;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE}) {
    struct sigaction found {};
    if (sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) continue;
    toDefault.push_back(sig);
    if (sig == SIGPIPE) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, nullptr);
    } else {
      sigaction(sig, &action, nullptr);
    }
  }
  return toDefault;
}

WaitToken stationSignalToken() { return gSignalPipe[0]; }

bool takeStationSignal(StationSignal& signal) {
  unsigned char byte = 0;
  if (gSignalPipe[0] < 0 || ::read(gSignalPipe[0], &byte, 1) != 1) return false;
  signal = StationSignal{};
  if (byte == SIGWINCH)
    signal.resized = true;
  else
    signal.number = byte;
  return true;
}

}  // namespace padload
