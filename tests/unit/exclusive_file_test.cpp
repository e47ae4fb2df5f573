// The tool's own file on a file system that does not lock files: a lock
// refused for any reason but "held elsewhere" must not be taken for another
// run holding the file.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "image/hyper_pad.h"
#include "platform/files/exclusive_file.h"
#include "platform/files/file_lock_posix.h"
#include "support/hyper_standin.h"
#include "support/console_capture.h"
#include "support/test_files.h"

namespace padload::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

int gRefusal = 0;
int gLockCalls = 0;
int refusingLock(int, int) {
  ++gLockCalls;
  errno = gRefusal;
  return -1;
}

class WithoutLocks : public testing::Test {
protected:
  WithoutLocks() : previous_(fs::current_path()) {
    fs::current_path(dir_.dir());
    setFileLockCall(refusingLock);
  }
  ~WithoutLocks() override {
    setFileLockCall(nullptr);
    fs::current_path(previous_);
  }
  TempDir dir_;

private:
  fs::path previous_;
};

bool gWaited = false;

// hyper.pad is written at once, with or without an old one in the way
// (which nothing can tell from one in use): no wait, no endless retry, and
// one line saying the run goes on without the lock.
TEST_F(WithoutLocks, TheFileIsCreatedWithoutWaitingAndTheRunSaysSo) {
  for (const int refusal : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    for (const bool stale : {false, true}) {
      SCOPED_TRACE(std::string(std::strerror(refusal)) + (stale ? ", old file there" : ""));
      fs::remove(kHyperPadName);
      if (stale) writeFile(kHyperPadName, Bytes(50000, 0xAA));
      gRefusal = refusal;
      gLockCalls = 0;
      gWaited = false;

      auto file = ExclusiveFile::create(kHyperPadName, [](const std::string&) { gWaited = true; });
      ASSERT_TRUE(file);
      EXPECT_FALSE(gWaited);
      EXPECT_EQ(gLockCalls, stale ? 2 : 1) << "one try on the old file, one on the new";
      EXPECT_EQ(file->lockRefusal(), static_cast<uint32_t>(refusal));
      ASSERT_TRUE(file->write(Bytes(20, 2)));
      EXPECT_EQ(readFileBytes(kHyperPadName), Bytes(20, 2));
      file->remove();
      EXPECT_FALSE(fs::exists(kHyperPadName));
    }
  }

  ConsoleCapture console;
  HyperPad pad;
  ASSERT_EQ(WriteHyperPad(hyperStandInImage(), 0, pad), 1);
  EXPECT_EQ(readFileBytes(kHyperPadName), hyperPadBytes(hyperStandInImage(), 0));
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "padload: hyper.pad: the file system does not lock it (" + std::string(std::strerror(EINVAL)) +
                             "); going on without the lock, so no other update may use this directory meanwhile\n");
}

// A lock that is merely held elsewhere is still waited for: only that
// refusal means another run.
TEST_F(WithoutLocks, HeldElsewhereStillMeansWaiting) {
  setFileLockCall([](int fd, int operation) {
    if ((operation & LOCK_NB) != 0 && gLockCalls++ == 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    return ::flock(fd, operation);
  });
  writeFile(kHyperPadName, Bytes(10, 1));
  gLockCalls = 0;
  gWaited = false;
  auto file = ExclusiveFile::create(kHyperPadName, [](const std::string&) { gWaited = true; });
  ASSERT_TRUE(file);
  EXPECT_TRUE(gWaited);
  EXPECT_EQ(file->lockRefusal(), 0u);
}

}  // namespace
}  // namespace padload::test
