#pragma once
// boxsim waiting on a link in a test's directory, and the tool the test
// starts on it.

#include <string>
#include <vector>

#include "e2e_paths.h"
#include "process.h"
#include "test_files.h"

namespace padload::test {

// Starts boxsim on the link `link` (the image it receives goes to `out`,
// and it gives up after `timeoutSeconds`) with `extra` options, and
// returns once it has printed its link's path.
inline Process startBoxsim(const std::string& link, const std::string& out, int timeoutSeconds,
                           std::vector<std::string> extra, int limitMs) {
  extra.insert(extra.begin(), {kBoxsim, "--link", link, "--out", out, "--timeout", std::to_string(timeoutSeconds)});
  Process box(extra);
  box.collect("\n", limitMs);
  return box;
}

// A quiet boxsim on the link `name` in `dir` (its image goes to name.out)
// with `extra` options.
inline Process startBoxOnLink(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra,
                              int limitMs) {
  std::vector<std::string> options = {"--quiet"};
  options.insert(options.end(), extra.begin(), extra.end());
  return startBoxsim(dir.path(name), dir.path(name + ".out"), 60, options, limitMs);
}

// `update` with `args` on the link `link` as COM2, with `env` besides; in
// `workDir` when one is named (where it writes hyper.pad).
inline Process startToolOnLink(const std::string& link, std::vector<std::string> args,
                               std::vector<std::string> env = {}, const std::string& workDir = "") {
  args.insert(args.begin(), kUpdate);
  if (!workDir.empty()) args.insert(args.begin(), {"/usr/bin/env", "-C", workDir});
  env.insert(env.begin(), "PADLOAD_COM2=" + link);
  return Process(args, env);
}

// What a run of the tool against boxsim came to.
struct Outcome {
  int toolCode = -1;
  std::string out, err;
  int boxCode = -1;
  std::string boxLog;
};

// Closes the tool's input and waits for it, then for boxsim. With `link`,
// the explanation lines' name of the pseudo-terminal reads "TTY".
inline Outcome finishRun(Process& tool, Process& box, int toolLimitMs, int boxLimitMs, const std::string& link = "") {
  Outcome o;
  tool.closeInput();
  o.toolCode = tool.exitCode(toolLimitMs);
  o.out = tool.out;
  o.err = tool.err;
  o.boxCode = box.exitCode(boxLimitMs);
  o.boxLog = box.err;
  if (!link.empty())
    for (auto at = o.err.find(link); at != std::string::npos; at = o.err.find(link)) o.err.replace(at, link.size(), "TTY");
  return o;
}

}  // namespace padload::test
