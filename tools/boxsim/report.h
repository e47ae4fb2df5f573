#pragma once
#include <string>

namespace boxsim {

// boxsim's own lines, all on standard error with the prefix "boxsim: ", so
// they never mix into the tool's standard output. Progress is left out with
// --quiet; verdicts and errors always come.
class Reporter {
public:
  explicit Reporter(bool quiet) : quiet_(quiet) {}
  void progress(const std::string& text) const;
  void always(const std::string& text) const;
  bool quiet() const { return quiet_; }

private:
  bool quiet_;
};

// What a box says about itself in its lines: "box 2: ".
std::string boxPrefix(int boxNumber);

}  // namespace boxsim
