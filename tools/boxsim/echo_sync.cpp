#include "echo_sync.h"

#include <cstdio>
#include <optional>

#include "keyword.h"

namespace boxsim {

namespace {

constexpr std::string_view kGranted = "granted\r\n";

// A byte the box heard during the synchronisation, and whether the tool got
// it back unchanged.
struct Heard {
  uint8_t byte;
  bool echoedAsSent;
};

bool isSyncCharacter(uint8_t byte) { return byte >= '0' && byte <= '9'; }
uint8_t nextSyncCharacter(uint8_t byte) { return byte == '9' ? '0' : uint8_t(byte + 1); }

// Whether the tool has had two matching echoes in a row: consecutive sync
// characters, both sent back as they came.
bool toolIsSynchronised(const std::optional<Heard>& older, const std::optional<Heard>& last) {
  return older && last && older->echoedAsSent && last->echoedAsSent && isSyncCharacter(older->byte) &&
         last->byte == nextSyncCharacter(older->byte);
}

std::string describe(const std::optional<Heard>& heard) {
  if (!heard) return "nothing";
  char text[48];
  if (heard->byte >= 0x20 && heard->byte < 0x7f)
    std::snprintf(text, sizeof text, "'%c'", heard->byte);
  else
    std::snprintf(text, sizeof text, "0x%02X", heard->byte);
  return std::string(text) + (heard->echoedAsSent ? "" : " (not echoed as sent)");
}

}  // namespace

EchoSyncResult echoUntilStartBytes(Line& line, const EchoFaults& faults, Micros firstByteDeadline) {
  EchoSyncResult result;
  KeywordScanner scanner(kAccessKeywords);
  std::optional<Heard> older, last;
  unsigned received = 0;
  bool heldFirstStartByte = false;

  // Sends the byte back (or not, or wrongly, as asked) and remembers it.
  auto echo = [&](uint8_t byte) {
    ++received;
    uint8_t reply = byte;
    bool send = true;
    if (received == faults.drop) send = false;
    if (received == faults.corrupt) reply = byte == 'X' ? 'Y' : 'X';
    older = last;
    last = Heard{byte, send && reply == byte};
    if (!send) return true;
    ++result.echoed;
    return line.write(std::span<const uint8_t>(&reply, 1));
  };

  for (;;) {
    uint8_t buffer[64];
    size_t got = 0;
    const bool nothingYet = received == 0 && !heldFirstStartByte;
    result.event = line.read(buffer, sizeof buffer, got, nothingYet ? firstByteDeadline : kNoDeadline);
    if (result.event != LineEvent::Data) return result;
    for (size_t i = 0; i < got; ++i) {
      uint8_t byte = buffer[i];
      if (heldFirstStartByte) {
        heldFirstStartByte = false;
        if (byte == kStartBytes[1]) {
          if (!toolIsSynchronised(older, last))
            result.startedTooEarly = "after " + describe(older) + " and " + describe(last);
          return result;
        }
        // 0xAF without 0xFE was an ordinary byte after all.
        if (!echo(kStartBytes[0])) {
          result.event = line.writeFailure();
          return result;
        }
      }
      if (byte == kStartBytes[0]) {
        heldFirstStartByte = true;
        continue;
      }
      if (!echo(byte)) {
        result.event = line.writeFailure();
        return result;
      }
      if (scanner.feed(byte)) {
        // The tool starts its synchronisation afresh after this "granted".
        ++result.keywordRepeats;
        older.reset();
        last.reset();
        if (!line.write(kGranted)) {
          result.event = line.writeFailure();
          return result;
        }
      }
    }
  }
}

}  // namespace boxsim
