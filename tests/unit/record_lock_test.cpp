// The record's lock file on either system (the Windows build runs this
// under wine): a file a killed station left holds nothing, the holder's
// number is in it and stays readable while it is held, and a file that
// cannot be made is a failure with the system's reason, not a holder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/files/record_lock.h"
#include "support/test_files.h"

namespace padload::test {
namespace {

TEST(RecordLock, LeftFileIsTakenAndNamesTheHolderReadablyWhileHeld) {
  TempDir dir;
  const std::string path = dir.path("station.db.lock");
  // A longer number than ours: the file is rewritten, not overwritten.
  writeFile(path, "123456789012\n");
  RecordLock lock;
  int64_t holder = -1;
  std::string error;
  ASSERT_EQ(lock.take(path, holder, error), RecordLock::Outcome::Taken) << error;
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(readFile(path), std::to_string(getpid()) + "\n");
  lock.release();
  EXPECT_FALSE(lock.held());
  // Released, the file is free for the next holder.
  RecordLock next;
  EXPECT_EQ(next.take(path, holder, error), RecordLock::Outcome::Taken) << error;
}

TEST(RecordLock, FileThatCannotBeMadeIsAFailureWithTheReason) {
  TempDir dir;
  RecordLock lock;
  int64_t holder = -1;
  std::string error;
  EXPECT_EQ(lock.take(dir.path("missing/station.db.lock"), holder, error), RecordLock::Outcome::Failed);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(holder, 0);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace padload::test
