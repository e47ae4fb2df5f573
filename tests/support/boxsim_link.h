#pragma once
// boxsim waiting on a link in a test's directory, for a tool the test starts.

#include <string>
#include <vector>

#include "e2e_paths.h"
#include "process.h"
#include "test_files.h"

namespace padload::test {

// Starts boxsim on the link `name` in `dir` (its image goes to name.out)
// with `extra` options, and returns once it has printed its link's path.
inline Process startBoxOnLink(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra,
                              int limitMs) {
  std::vector<std::string> argv = {kBoxsim, "--link", dir.path(name), "--out", dir.path(name + ".out"),
                                   "--timeout", "60", "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process box(argv);
  box.collect("\n", limitMs);
  return box;
}

}  // namespace padload::test
