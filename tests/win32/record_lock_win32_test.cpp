// The record's lock with LockFileEx: a Windows lock belongs to the handle,
// so a second taker in the same process is refused as another process
// would be, and is told the holder's number from the file. (A Windows
// lock also keeps other handles from reading what it covers, which wine
// does not play: the locked byte lies beyond the number by design, not by
// this test. Another process refused: the wine test of two stations on
// one record.)

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files/record_lock.h"
#include "support/test_files.h"

namespace padload::test {
namespace {

TEST(RecordLockWin32, SecondTakerIsRefusedWithTheHoldersNumberUntilItLetsGo) {
  TempDir dir;
  const std::string path = dir.path("station.db.lock");
  RecordLock first, second;
  int64_t holder = -1;
  std::string error;
  ASSERT_EQ(first.take(path, holder, error), RecordLock::Outcome::Taken) << error;
  EXPECT_EQ(second.take(path, holder, error), RecordLock::Outcome::Held);
  EXPECT_EQ(holder, static_cast<int64_t>(GetCurrentProcessId()));
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_EQ(second.take(path, holder, error), RecordLock::Outcome::Taken) << error;
}

}  // namespace
}  // namespace padload::test
