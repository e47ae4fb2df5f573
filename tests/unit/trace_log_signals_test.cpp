// The trace's writing thread never takes Ctrl-C and the like: the interrupt
// handler must run on the thread that holds the port, where InterruptsBlocked
// keeps it from a port half set up or half given back. A thread that let
// the signals through would take them in the middle of such a scope.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/files/observer_file.h"
#include "trace/trace_log.h"

namespace {

struct Seen {
  std::atomic<bool> wrote{false};
  std::atomic<bool> interruptsBlocked{false};
};

// A file that notes the signal mask of the thread that writes to it.
class MaskNotingFile final : public padload::ObserverFile {
public:
  explicit MaskNotingFile(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool write(const char*, size_t) override {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    seen_->interruptsBlocked =
        sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
    seen_->wrote = true;
    return true;
  }

private:
  std::shared_ptr<Seen> seen_;
};

TEST(TraceLogThread, WritesWithTheInterruptSignalsBlocked) {
  auto seen = std::make_shared<Seen>();
  {
    padload::TraceLog log(std::make_unique<MaskNotingFile>(seen));
    log.append("padload-trace 1\n");
    EXPECT_EQ(log.finish(60000), 0u);
  }
  ASSERT_TRUE(seen->wrote);
  EXPECT_TRUE(seen->interruptsBlocked);
  // The thread that made the log keeps its own mask.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0);
}

// A thread start that fails (the system is out of threads) leaves the
// starting thread's mask as it was: with every signal still blocked,
// Ctrl-C would never reach the handler again. A start that works does the
// same, and the thread it made takes no signal.
TEST(ObserverThread, TheStartersMaskIsPutBackWhetherTheStartWorksOrNot) {
  const auto interruptsBlockedHere = [] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 || sigismember(&mask, SIGTERM) == 1 || sigismember(&mask, SIGHUP) == 1;
  };
  ASSERT_FALSE(interruptsBlockedHere());
  static bool blockedWhileStarting = false;
  const padload::ThreadStart failing = [](std::function<void()>) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blockedWhileStarting = sigismember(&mask, SIGINT) == 1;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  bool ran = false;
  EXPECT_FALSE(padload::startObserverThread([&] { ran = true; }, failing));
  EXPECT_TRUE(blockedWhileStarting);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(interruptsBlockedHere());

  std::atomic<bool> done{false};
  std::atomic<bool> threadBlocked{false};
  ASSERT_TRUE(padload::startObserverThread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    threadBlocked = sigismember(&mask, SIGINT) == 1;
    done = true;
    done.notify_all();
  }));
  done.wait(false);
  EXPECT_TRUE(threadBlocked);
  EXPECT_FALSE(interruptsBlockedHere());
}

}  // namespace
