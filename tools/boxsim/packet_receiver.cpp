/*
 * Receives the packet loader's data transfer. receivePackets reads each packet's three-byte head
 * and checks the start bytes and the length byte against the bytes still due. It then reads the
 * data and the sum, and answers each packet with taken or refused until the announced count has
 * arrived. The PacketResult collects the accepted data, the refusal counts, the first packet's
 * line settings and the timing for the rate report, and summary() puts the counts into words.
 */
#include "packet_receiver.h"

#include <algorithm>
#include <cstdio>

namespace boxsim {

namespace {

// Reads exactly `count` bytes (the tool writes a packet in one go, so they
// usually come in one read).
LineEvent readExactly(Line& line, uint8_t* buffer, size_t count) {
  size_t have = 0;
  // Loops because a read may return fewer bytes than asked for; any event other than Data ends the
  // read and is passed on as it is.
  while (have < count) {
    size_t got = 0;
    LineEvent event = line.read(buffer + have, count - have, got, kNoDeadline, count - have);
    if (event != LineEvent::Data) return event;
    have += got;
  }
  return LineEvent::Data;
}

std::string hexByte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

}  // namespace

uint8_t packetSum(const uint8_t* data, size_t size) {
  // Adds into an unsigned and keeps only the low byte, so 0xFF + 0x02 gives 0x01.
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  return uint8_t(sum & 0xFF);
}

std::string PacketResult::summary() const {
  std::string text = std::to_string(packets) + " packets";
  if (injectedRefusals > 0) text += ", " + std::to_string(injectedRefusals) + " refused as asked";
  if (checksumRefusals > 0) text += ", " + std::to_string(checksumRefusals) + " refused for a wrong sum";
  return text;
}

PacketResult receivePackets(Line& line, uint32_t announced, const PacketReceiveOptions& options) {
  PacketResult r;
  r.data.reserve(announced);
  unsigned refusedThisPacket = 0;
  uint8_t packet[3 + kPacketDataMax + 1];
  do {
    // With 600 bytes announced, the packets carry 253, 253 and 94 bytes, and their length bytes
    // must be 0xFF, 0xFF and 0x60.
    const size_t expected = std::min<size_t>(kPacketDataMax, announced - r.data.size());
    // The number grows only when a packet is taken, so a refused packet keeps its number when it
    // is sent again.
    const uint64_t number = r.packets + 1;
    const std::string which = "packet " + std::to_string(number);
    LineEvent event = readExactly(line, packet, 3);
    // Only the very first try of the first packet is recorded, so a packet sent again after a
    // refusal does not move the start time or the settings.
    if (event == LineEvent::Data && r.packets == 0 && refusedThisPacket == 0 && r.checksumRefusals == 0) {
      r.firstPacketSettings = line.settings();
      r.firstByteAt = line.lastReadFirstDue() - line.byteTime(1);
    }
    if (event == LineEvent::Data && (packet[0] != kPacketStart || packet[1] != kPacketStart)) {
      r.end = PacketEnd::BadFrame;
      r.problem = which + " starts with " + hexByte(packet[0]) + " " + hexByte(packet[1]) + " instead of 0x55 0x55";
      return r;
    }
    if (event == LineEvent::Data && packet[2] != expected + 2) {
      r.end = PacketEnd::BadFrame;
      r.problem = which + " has the length byte " + hexByte(packet[2]) + " where " + std::to_string(expected) +
                  " data bytes are due (" + hexByte(uint8_t(expected + 2)) + ")";
      return r;
    }
    if (event == LineEvent::Data) event = readExactly(line, packet + 3, expected + 1);
    if (event != LineEvent::Data) {
      r.end = PacketEnd::LineEvent;
      r.lineEvent = event;
      return r;
    }

    uint8_t answer = kPacketTaken;
    if (packetSum(packet + 3, expected) != packet[3 + expected]) {
      answer = kPacketRefused;
      ++r.checksumRefusals;
    } else if (options.rejectEvery != 0 && number % options.rejectEvery == 0 &&
               refusedThisPacket < options.rejectTimes) {
      answer = kPacketRefused;
      ++r.injectedRefusals;
    }
    if (answer == kPacketTaken) {
      r.data.insert(r.data.end(), packet + 3, packet + 3 + expected);
      ++r.packets;
      refusedThisPacket = 0;
    } else {
      ++refusedThisPacket;
    }
    if (!line.write(std::span<const uint8_t>(&answer, 1))) {
      r.end = PacketEnd::LineEvent;
      r.lineEvent = line.writeFailure();
      return r;
    }
    // Updated after every answer, so after the last packet it marks when the tool had its final
    // answer.
    r.lastAnswerAt = line.lastDelivery();
  } while (r.data.size() < announced);
  return r;
}

}  // namespace boxsim
