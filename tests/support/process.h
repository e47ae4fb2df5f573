#pragma once
// A started program with pipes on its standard streams, for the end-to-end
// tests. Every wait has a hard limit: a program that outlives it is killed
// and the wait fails the test, so a hanging program never hangs the suite.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace padload::test {

class Process {
public:
  // Starts argv[0] (a path) with the given arguments; `env` entries
  // ("NAME=value") are added to the test's own environment.
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void type(const std::string& text);
  void closeInput();

  // Collects output until `until` is on stdout `times` times (or both
  // streams end). False, with a test failure, when `limitMs` passes first.
  bool collect(const std::string& until = "", int limitMs = 10000, int times = 1);
  // The same, waiting for `until` on stderr.
  bool collectErr(const std::string& until, int limitMs = 10000);

  bool running();
  pid_t pid() const { return pid_; }
  // Collects the rest of the output and waits for the end. After `limitMs`
  // the program is killed, the test fails and the result is -1.
  int exitCode(int limitMs = 10000);

  std::string out, err;

private:
  void reap(int status);
  bool seen(const std::string& text, int times) const;

  std::string name_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool watchErr_ = false;  // collect() looks for its text on stderr
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace padload::test
