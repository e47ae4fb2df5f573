#include "echo_sync.h"

#include "keyword.h"

namespace boxsim {

EchoSyncResult echoUntilStartBytes(Line& line, Micros deadline) {
  EchoSyncResult result;
  KeywordScanner scanner;
  bool heldFirstStartByte = false;
  for (;;) {
    uint8_t buffer[64];
    size_t got = 0;
    result.event = line.read(buffer, sizeof buffer, got, deadline);
    if (result.event != LineEvent::Data) return result;
    for (size_t i = 0; i < got; ++i) {
      uint8_t byte = buffer[i];
      if (heldFirstStartByte) {
        heldFirstStartByte = false;
        if (byte == kStartBytes[1]) return result;
        // 0xAF without 0xFE was an ordinary byte after all.
        if (!line.write(std::span<const uint8_t>(&kStartBytes[0], 1))) {
          result.event = line.writeFailure();
          return result;
        }
        ++result.echoed;
      }
      if (byte == kStartBytes[0]) {
        heldFirstStartByte = true;
        continue;
      }
      if (!line.write(std::span<const uint8_t>(&byte, 1))) {
        result.event = line.writeFailure();
        return result;
      }
      ++result.echoed;
      if (scanner.feed(byte)) {
        ++result.keywordRepeats;
        if (!line.write("granted\r\n")) {
          result.event = line.writeFailure();
          return result;
        }
      }
    }
  }
}

}  // namespace boxsim
