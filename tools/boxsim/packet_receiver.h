#pragma once
// The packet loader's receiving side: the data packets after the length
// field, each checked and answered, until the announced number of bytes
// has arrived.

#include <cstdint>
#include <string>
#include <vector>

#include "line.h"
#include "pty_link.h"

namespace boxsim {

inline constexpr uint8_t kPacketStart = 0x55;
inline constexpr size_t kPacketDataMax = 253;
inline constexpr uint8_t kPacketTaken = 0x00;
inline constexpr uint8_t kPacketRefused = 0x15;

struct PacketReceiveOptions {
  unsigned rejectEvery = 0;  // refuse every k-th packet ...
  unsigned rejectTimes = 1;  // ... this many times in a row
};

enum class PacketEnd {
  Complete,     // every announced byte arrived in good packets
  LineEvent,    // the line ended the transfer (see lineEvent)
  BadFrame,     // a packet the box cannot take apart (see problem)
};

struct PacketResult {
  PacketEnd end = PacketEnd::Complete;
  LineEvent lineEvent = LineEvent::Data;
  std::string problem;
  std::vector<uint8_t> data;
  uint64_t packets = 0;         // accepted
  uint64_t injectedRefusals = 0;
  uint64_t checksumRefusals = 0;
  LineSettingsSeen firstPacketSettings;
  // From the first packet's first byte on the line to the tool having the
  // last answer: what the transfer took, for the line timing report.
  Micros firstByteAt = 0;
  Micros lastAnswerAt = 0;
  std::string summary() const;
};

// Sum of the data bytes modulo 256, as the box checks it.
uint8_t packetSum(const uint8_t* data, size_t size);

// Receives `announced` bytes: every packet must start 0x55 0x55, carry 253
// data bytes (the last one the rest) with that count plus two in its length
// byte, and end with the sum of its data. A packet whose sum is wrong is
// refused (0x15) and expected again; a broken frame ends the transfer.
PacketResult receivePackets(Line& line, uint32_t announced, const PacketReceiveOptions& options);

}  // namespace boxsim
