#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/process/priority.h"

namespace padload {
namespace {

int niceValue() {
  errno = 0;
  return getpriority(PRIO_PROCESS, 0);
}

TEST(PriorityRaise, RaisesWhenAllowedAndAlwaysRestores) {
  const int before = niceValue();
  {
    PriorityRaise off(false);
    EXPECT_FALSE(off.raised());
    EXPECT_EQ(niceValue(), before);
  }
  {
    PriorityRaise on(true);
    // Without the right to raise, the guard is a no-op, not a failure.
    if (on.raised()) {
      EXPECT_LT(niceValue(), before);
    } else {
      EXPECT_EQ(niceValue(), before);
    }
  }
  EXPECT_EQ(niceValue(), before);
}

}  // namespace
}  // namespace padload
