#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "platform/process/priority.h"

namespace padload {

namespace {

// A nice value well above normal that leaves the system responsive.
constexpr int kRaisedNice = -10;

// The lowest nice value this process may take (RLIMIT_NICE maps 1..40 to 19..-20).
int lowestAllowedNice() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kRaisedNice;
  return 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
}

}  // namespace

PriorityRaise::PriorityRaise(bool raise) {
  if (!raise) return;
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return;
  if (current <= kRaisedNice) return;  // already running at least this high
  int target = kRaisedNice;
  if (setpriority(PRIO_PROCESS, 0, target) != 0) {
    // Not privileged: go as far as the resource limit lets an ordinary user.
    target = std::max(kRaisedNice, lowestAllowedNice());
    if (target >= current || setpriority(PRIO_PROCESS, 0, target) != 0) return;
  }
  oldNice_ = current;
  raised_ = true;
}

PriorityRaise::~PriorityRaise() {
  // Lowering the priority again is always allowed.
  if (raised_) setpriority(PRIO_PROCESS, 0, oldNice_);
}

}  // namespace padload
