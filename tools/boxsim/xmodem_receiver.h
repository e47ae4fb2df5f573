#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "line.h"

namespace boxsim {

// The box's XMODEM, checksum variant: a block is SOH, its number, the
// number's complement, 128 data bytes and their sum modulo 256; the sender
// ends with EOT; the box answers ACK or NAK, and CAN gives up.
inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kCan = 0x18;
inline constexpr size_t kBlockDataSize = 128;
inline constexpr size_t kBlockSize = 3 + kBlockDataSize + 1;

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
  unsigned cancelAtBlock = 0;      // answer this block with CAN CAN
  // Whether the line settings the first block came with fit the box's UART.
  std::function<bool(const LineSettingsSeen&)> lineFits;
};

enum class XmodemEnd {
  Complete,         // EOT received and acknowledged
  LineEvent,        // the line ended the transfer; see `lineEvent`
  TooManyErrors,    // the sender could not get blocks through; CAN sent
  SequenceError,    // a block out of order; CAN sent
  BlockBeforeNak,   // a block came before the box had asked with its first NAK
  WrongLineSetup,   // the first block came with settings the box's UART does not share
  HungUpOnPurpose,  // the line was hung up as asked
  CancelledOnPurpose,  // the box cancelled at the block it was asked to
};

// How the block cycle went on a paced line (all times in microseconds).
// A cycle runs from one ACK reaching the tool to the next; on the line it
// takes a block's and an ACK's time plus the reply delay, and whatever the
// tool adds in answering.
struct XmodemTiming {
  Micros expectedCycle = 0;
  std::vector<Micros> cycles;
  std::vector<Micros> toolAnswers;  // ACK at the tool -> its next block on the line
  Micros blockSpans = 0;            // first byte on the line -> whole block at the box, summed
  Micros blockLineTime = 0;         // the same at the exact line rate, summed

  unsigned slowCycles() const;      // over twice the expected cycle
  // "2047 cycles, median 11.6 ms (line 11.5 ms), 0 over 23.1 ms (worst 11.9 ms); ..."
  std::string summary() const;
};

struct XmodemResult {
  XmodemEnd end = XmodemEnd::Complete;
  LineEvent lineEvent = LineEvent::Data;
  std::vector<uint8_t> data;     // the accepted blocks' data, filler included
  unsigned blocks = 0;           // blocks accepted
  unsigned naks = 0;             // NAKs sent after the first block
  unsigned injectedNaks = 0;     // of those, asked for by nakEvery
  unsigned duplicates = 0;       // repeated blocks acknowledged and dropped
  LineSettingsSeen firstBlockSettings;  // the line as the first block came; see WrongLineSetup
  XmodemTiming timing;
};

// Receives one XMODEM transfer in its checksum variant: ACK for a good
// block, NAK for a bad one, ACK for a repeat of the previous block, EOT at
// the end. A block before the box's first NAK breaks the protocol.
XmodemResult receiveXmodem(Line& line, const XmodemReceiveOptions& options);

}  // namespace boxsim
