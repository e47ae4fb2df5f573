#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader/image_kind.h"
#include "platform/port/serial_port.h"

namespace padload {

// A data packet on the wire: 0x55 0x55, the payload length plus two, up to
// 253 payload bytes, and their 8-bit sum.
inline constexpr uint32_t kPacketPayloadMax = 253;
inline constexpr size_t kPacketOverhead = 4;
inline constexpr uint8_t kPacketMark = 0x55;
// Every write of the packet loader's exchange may take this long.
inline constexpr uint32_t kLoaderWriteTimeoutMs = 1000;
// A packet refused this often in a row ends the transfer (51 sends).
inline constexpr int kPacketFailuresTolerated = 50;

// The box's answers.
inline constexpr uint8_t kBoxReady = 0xFE;
inline constexpr uint8_t kPacketAccepted = 0x00;
inline constexpr uint8_t kStatusReceived = 0x04;
inline constexpr uint8_t kStatusErased = 0x05;
inline constexpr uint8_t kStatusWritten = 0x06;

// The 8-bit sum of a packet's payload.
uint8_t packetChecksum(const uint8_t* data, size_t length);

// Whether a flash application goes on the line with its bytes after the
// uncompressed lead as one bzip2 stream.
enum class TailCompression { Off, AfterLead };

// What a packet procedure sends and how much of it the box takes.
struct HandshakeTerms {
  TailCompression compression = TailCompression::Off;
  uint32_t lead = 0;          // the uncompressed bytes before the stream
  uint32_t maxWireBytes = 0;  // the most the box takes on the line
};

// Announces the transfer: compresses a flash application as the terms say,
// repeats the kind's command byte every 50 ms until the box answers,
// refuses an image above the terms' maxWireBytes (message 49; the box is
// told 0 bytes), and sends the 3-byte length. 0 to go on, 1 to stop.
// A compressed image replaces `image` in place: what is left of it is what
// goes on the line.
int startHandshake(SerialPort& port, ImageKind kind, std::vector<uint8_t>& image, const HandshakeTerms& terms);

// Sends `length` bytes in packets, each until the box accepts it. 0 when
// every byte was accepted, 1 when one packet failed 51 times in a row or
// the line hung up.
int sendPackets(SerialPort& port, const uint8_t* data, uint32_t length);

// Follows the box through erasing and programming (nothing for the RAM
// kinds). 0 when the box reports the image written.
int awaitFlashStatus(SerialPort& port, ImageKind kind);

}  // namespace padload
