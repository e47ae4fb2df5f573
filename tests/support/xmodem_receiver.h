#pragma once
#include <cstdint>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "fake_port.h"
#include "serial/xmodem_protocol.h"

namespace padload::test {

// The receiving box of an XMODEM transfer: collects what the sender writes
// into packets and answers each complete packet from its script (ACK once
// the script is used up). The EOT is recorded and not answered.
struct XmodemReceiver {
  struct Answer {
    std::string bytes;
    uint32_t delayMs = 0;
  };
  std::vector<Answer> script;
  // After the script: ACK after this long, and no answer at all from the
  // packet with this index on.
  uint32_t ackDelayMs = 0;
  size_t silentFrom = SIZE_MAX;
  std::vector<std::vector<uint8_t>> packets;  // EOT recorded as {0x04}
  std::vector<uint8_t> partial;

  void attach(FakeLine& line) {
    line.onWrite = [this](FakeLine& l, std::span<const uint8_t> bytes) {
      for (uint8_t b : bytes) take(l, b);
    };
  }

  void take(FakeLine& line, uint8_t b) {
    if (partial.empty() && b == kXmodemEot) {
      packets.push_back({b});
      return;
    }
    partial.push_back(b);
    if (partial.size() < kXmodemPacketSize) return;
    packets.push_back(partial);
    partial.clear();
    const size_t n = packets.size() - 1;
    if (n >= silentFrom) return;
    const Answer answer =
        n < script.size() ? script[n] : Answer{std::string(1, static_cast<char>(kXmodemAck)), ackDelayMs};
    if (!answer.bytes.empty()) line.send(answer.bytes, answer.delayMs);
  }

  // Block number of each packet, -1 for the EOT.
  std::vector<int> blockNumbers() const {
    std::vector<int> numbers;
    for (const auto& p : packets) numbers.push_back(p.size() == 1 ? -1 : p[1]);
    return numbers;
  }

  // The data of all blocks received, in order (repeats included).
  std::vector<uint8_t> data() const {
    std::vector<uint8_t> all;
    for (const auto& p : packets)
      if (p.size() == kXmodemPacketSize) all.insert(all.end(), p.begin() + kXmodemHeaderSize, p.begin() + kXmodemHeaderSize + kXmodemDataSize);
    return all;
  }
};

}  // namespace padload::test
