#pragma once
// What the fuzz targets share: a box line scripted from the fuzzer's bytes,
// a console that swallows the output, and a clock that only moves when the
// code waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/console/console.h"
#include "support/fake_port.h"
#include "support/virtual_clock.h"

namespace padload::fuzz {

class NullConsole final : public ConsoleSink {
public:
  NullConsole() { setConsoleSink(this); }
  ~NullConsole() override { setConsoleSink(nullptr); }
  void write(Stream, std::string_view) override {}
  bool readLine(std::string&) override { return false; }
  int readChar() override { return -1; }
  void beep() override {}
};

// The box's side of a line: the input cut into pieces that arrive one after
// another, each after a delay the input chooses too (the first byte of a
// piece: its length; the second: the delay in ms). The line hangs up once
// everything has arrived, so that no wait lasts for ever.
struct ScriptedLine {
  explicit ScriptedLine(std::span<const uint8_t> data) {
    uint32_t at = 0;
    size_t i = 0;
    while (i + 2 <= data.size()) {
      const size_t length = std::min<size_t>(data[i] + 1u, data.size() - i - 2);
      at += data[i + 1] * 10u;
      line->sendBytes(data.subspan(i + 2, length), at);
      delivered.insert(delivered.end(), data.begin() + static_cast<long>(i + 2),
                       data.begin() + static_cast<long>(i + 2 + length));
      i += 2 + length;
    }
    line->hangUpAt(clock.nowMs() + at + 1000);
  }
  test::VirtualClock clock;
  std::shared_ptr<test::FakeLine> line = std::make_shared<test::FakeLine>(clock);
  test::FakePort port{line};
  std::vector<uint8_t> delivered;  // every byte the box sends, in order
};

}  // namespace padload::fuzz
