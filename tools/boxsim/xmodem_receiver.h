#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "line.h"
#include "serial/xmodem_protocol.h"

namespace boxsim {

using padload::kXmodemAck;
using padload::kXmodemCan;
using padload::kXmodemDataSize;
using padload::kXmodemEot;
using padload::kXmodemNak;
using padload::kXmodemPacketSize;
using padload::kXmodemSoh;

struct XmodemReceiveOptions {
  // The sender waits for the receiver's first NAK. The tool's wait for the
  // prompt may swallow bytes that come in the same read as the prompt, so
  // the first NAK comes a little later, and is repeated until a block comes.
  Micros firstNakDelay = millis(100);
  Micros nakInterval = millis(1000);
  // Silence in the middle of a block, or after an ACK, that makes the
  // receiver NAK; after this many errors in a row it gives up.
  Micros blockTimeout = millis(3000);
  int maxErrorsInARow = 10;
  unsigned nakEvery = 0;           // reject every k-th new block once
  unsigned hangupAfterBlocks = 0;  // hang up when this block has arrived
};

enum class XmodemEnd {
  Complete,        // EOT received and acknowledged
  LineEvent,       // the line ended the transfer; see `lineEvent`
  TooManyErrors,   // the sender could not get blocks through; CAN sent
  SequenceError,   // a block out of order; CAN sent
  HungUpOnPurpose, // the line was hung up as asked
};

struct XmodemResult {
  XmodemEnd end = XmodemEnd::Complete;
  LineEvent lineEvent = LineEvent::Data;
  std::vector<uint8_t> data;     // the accepted blocks' data, filler included
  unsigned blocks = 0;           // blocks accepted
  unsigned naks = 0;             // NAKs sent after the first block
  unsigned injectedNaks = 0;     // of those, asked for by nakEvery
  unsigned duplicates = 0;       // repeated blocks acknowledged and dropped
};

// Receives one XMODEM transfer in its checksum variant: 132-byte blocks
// (SOH, number, its complement, 128 data bytes, 8-bit sum), ACK for a good
// block, NAK for a bad one, ACK for a repeat of the previous block, EOT at
// the end.
XmodemResult receiveXmodem(Line& line, const XmodemReceiveOptions& options);

}  // namespace boxsim
