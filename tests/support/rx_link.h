#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <thread>

namespace padload::test {

// lrzsz `rx` receiving one file by XMODEM (8-bit checksum, 128-byte blocks)
// at the far end of a pseudo-terminal. The sender opens slavePath() like a
// serial port.
//
// rx is not put on the pty master: after every ACK/NAK it flushes its input
// and rewrites the terminal settings, and on a master both would act on the
// sender's side of the link. rx gets one end of a socket pair as stdin and
// stdout instead, and a thread relays bytes between the other end and the
// master, sleeping in poll() while nothing moves.
//
// No gtest in here: the XMODEM benchmark uses the same link.
class RxLink {
public:
  RxLink() = default;
  ~RxLink();
  RxLink(const RxLink&) = delete;
  RxLink& operator=(const RxLink&) = delete;

  // Opens the pseudo-terminal (slave in raw mode, so nothing is echoed or
  // edited before the sender takes it over) and starts rx in `workDir`,
  // receiving into `fileName` there, its stderr going to `logPath`.
  // Returns false with a reason in error() when something could not be set up.
  bool start(const std::string& workDir, const std::string& fileName, const std::string& logPath);

  const std::string& slavePath() const { return slavePath_; }
  // The slave, kept open by the link so that the master never sees a
  // hang-up while the sender opens and closes it. Hand it to a sender that
  // takes the line on stdin/stdout.
  int slaveFd() const { return slave_; }

  // Waits up to timeoutMs for rx to end (killing it after that), stops the
  // relay and returns rx's exit status (-1 when it had to be killed or died
  // of a signal). `usage` receives rx's resource usage.
  int finish(int timeoutMs, rusage* usage = nullptr);

  // Hangs the line up (closes the master), after stopping rx and the relay.
  // A sender still waiting for an answer then fails its read.
  void hangUp();

  const std::string& error() const { return error_; }

private:
  void relay();
  bool fail(const std::string& what);

  int master_ = -1;
  int slave_ = -1;
  int socket_ = -1;      // our end of the socket pair
  int stop_[2] = {-1, -1};  // written to end the relay
  int pidfd_ = -1;
  pid_t rx_ = -1;
  std::string slavePath_;
  std::string error_;
  std::thread relay_;
};

// Monotonic seconds, for measurements.
double monotonicSeconds();

// Waits up to timeoutMs for the child behind `pidfd` to end. True when it did.
bool awaitExit(int pidfd, int timeoutMs);

}  // namespace padload::test
