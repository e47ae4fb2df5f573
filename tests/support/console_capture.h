#pragma once
#include <deque>
#include <string>

#include "platform/console/console.h"

namespace padload::test {

// Records everything printed, per stream and interleaved, and answers the
// operator's reads from a script. Installed for its lifetime.
class ConsoleCapture final : public ConsoleSink {
public:
  ConsoleCapture() { setConsoleSink(this); }
  ~ConsoleCapture() override { setConsoleSink(nullptr); }

  void write(Stream stream, std::string_view text) override {
    (stream == Stream::Out ? out : err).append(text);
    all.append(text);
  }
  bool readLine(std::string& line) override {
    if (input.empty()) return false;
    const auto end = input.find('\n');
    line = input.substr(0, end);
    input.erase(0, end == std::string::npos ? input.size() : end + 1);
    return true;
  }
  int readChar() override {
    if (input.empty()) return -1;
    const int c = static_cast<unsigned char>(input.front());
    input.erase(0, 1);
    return c;
  }
  void beep() override { ++beeps; }

  std::string out, err, all;
  std::string input;  // what the operator types
  int beeps = 0;
};

}  // namespace padload::test
