#include "loader/packet_framing.h"

#include <array>

#include "loader/image_compression.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/clock.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "serial/timed_io.h"
#include "common/run_watch.h"
#include "serial/quiet_wait_notice.h"

namespace padload {

namespace {

// The box needs a moment after its version answer before it takes a
// transfer command.
constexpr uint32_t kBeforeCommandMs = 100;
// How long one command byte waits for the box before it is sent again.
constexpr uint32_t kCommandRepeatMs = 50;
constexpr uint32_t kPacketReplyTimeoutMs = 1000;
constexpr uint32_t kBeforeResendMs = 10;
// Checking the received data is quick; erasing and programming take long.
constexpr uint32_t kReceivedTimeoutMs = 1000;
constexpr uint32_t kErasedTimeoutMs = 20000;
constexpr uint32_t kWrittenTimeoutMs = 20000;
// A dot on the console for every tenth packet.
constexpr uint32_t kPacketsPerDot = 10;

void printKindAnnouncement(ImageKind kind) {
  if (kind == ImageKind::A || kind == ImageKind::S) printLine(Stream::Out, Msg::SendingFlashImage);
  if (kind == ImageKind::F) printLine(Stream::Out, Msg::SendingFactorySettings);
}

// Sends the command byte until the box answers. The box may take its time
// (it may still be starting), so there is no limit; but a line that hung up
// ends the wait, since no answer can come over it any more.
bool awaitBoxReady(SerialPort& port, uint8_t command, uint8_t& reply) {
  QuietWait quiet(nowMs(), kQuietBoxNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::LoaderReady));
  for (;;) {
    if (WriteTimed(port, &command, 1, kLoaderWriteTimeoutMs) != 1 && lastError() == kErrorOperationAborted) {
      explainWaitFailure(port.path(), kErrorOperationAborted);
      return false;
    }
    switch (waitForByte(port, reply, kCommandRepeatMs)) {
      case ByteWait::Arrived:
        return true;
      case ByteWait::TimedOut:
        quiet.check(nowMs());
        break;
      case ByteWait::Failed:
        explainWaitFailure(port.path(), lastError());
        return false;
    }
  }
}

}  // namespace

uint8_t packetChecksum(const uint8_t* data, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

int startHandshake(SerialPort& port, ImageKind kind, std::vector<uint8_t>& image, const HandshakeTerms& terms) {
  printKindAnnouncement(kind);
  if (kind == ImageKind::A && terms.compression == TailCompression::AfterLead) {
    int libraryCode = 0;
    if (compressImageTail(image, terms.lead, &libraryCode) != 0) {
      if (libraryCode == kCompressOutputFull) explainNotCompressible();
      return 1;
    }
  }
  sleepMs(kBeforeCommandMs);

  uint8_t reply = 0;
  if (!awaitBoxReady(port, transferCommand(kind), reply)) return 1;
  if (reply != kBoxReady) {
    explainCommandRefused(port.path(), reply);
    return 1;
  }

  int result = 0;
  uint32_t size = static_cast<uint32_t>(image.size());
  if (image.size() > terms.maxWireBytes) {
    printSizeLimit(Stream::Out, Msg::FileTooLong, static_cast<int>(size), static_cast<int>(terms.maxWireBytes));
    // The box still gets its length field: 0, so it expects no data.
    size = 0;
    result = 1;
  }
  const uint8_t lengthField[3] = {static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                                  static_cast<uint8_t>(size)};
  if (WriteTimed(port, lengthField, sizeof lengthField, kLoaderWriteTimeoutMs) != 1) result = 1;
  return result;
}

int sendPackets(SerialPort& port, const uint8_t* data, uint32_t length) {
  uint32_t remaining = length;
  uint32_t payloadLength = kPacketPayloadMax;
  uint32_t accepted = 0;
  int failures = 0;
  const uint32_t packets = length == 0 ? 1 : (length + kPacketPayloadMax - 1) / kPacketPayloadMax;
  std::array<uint8_t, kPacketPayloadMax + kPacketOverhead> packet;
  // The box answers every packet it gets: one that has said nothing for
  // kQuietFlashNoticeMs is announced long before the tries run out (bytes
  // a pseudo-terminal or an adapter still takes are no sign of it).
  QuietWait quiet(nowMs(), kQuietFlashNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::PacketAnswer));
  // The first packet always goes out: an empty image is one empty packet.
  do {
    if (remaining < payloadLength) payloadLength = remaining;
    packet[0] = kPacketMark;
    packet[1] = kPacketMark;
    packet[2] = static_cast<uint8_t>(payloadLength + 2);
    std::copy(data, data + payloadLength, packet.begin() + 3);
    packet[3 + payloadLength] = packetChecksum(data, payloadLength);

    // Sent again until the box takes it: every reply but 0x00 asks for the
    // same packet once more.
    for (;;) {
      int status = 0;
      if (WriteTimed(port, packet.data(), payloadLength + kPacketOverhead, kLoaderWriteTimeoutMs) != 1) {
        consolePrintf(Stream::Out, "\nERROR write packet %d\n", static_cast<int>(lastError()));
        status = 1;
      }
      // The box's answer decides even after a failed write: when the packet
      // got through, it says so.
      uint8_t reply = 0;
      int answer = -1;  // the box's reply byte; -1: none
      switch (waitForByte(port, reply, kPacketReplyTimeoutMs)) {
        case ByteWait::Arrived:
          status = reply;
          answer = reply;
          quiet.progressed(nowMs());
          break;
        case ByteWait::TimedOut:
          setLastError(ERR_TIMEOUT);
          consolePrintf(Stream::Out, "\nerror read character %d\n", static_cast<int>(lastError()));
          quiet.check(nowMs());
          status = 2;
          break;
        case ByteWait::Failed: {
          const uint32_t code = lastError();
          consolePrintf(Stream::Out, "\nerror read character %d\n", static_cast<int>(code));
          if (code == kErrorOperationAborted) {
            // Nothing more can reach the box: stop rather than repeat the
            // message for every try left.
            explainWaitFailure(port.path(), code);
            return 1;
          }
          status = 2;
          break;
        }
      }
      if (status == kPacketAccepted) break;
      if (++failures > kPacketFailuresTolerated) {
        explainPacketGivenUp(port.path(), accepted + 1, packets, failures, answer);
        return 1;
      }
      // A completed write has left the line already, so there is nothing
      // to drain before the pause.
      sleepMs(kBeforeResendMs);
    }

    if (accepted % kPacketsPerDot == 0) consoleWrite(Stream::Out, ".");
    data += payloadLength;
    remaining -= payloadLength;
    ++accepted;
    watchProgress(length - remaining, length);
    failures = 0;
  } while (remaining != 0);
  return 0;
}

namespace {

// One status byte within `timeoutMs`; on a line that hung up the time-out
// message is followed by what really happened.
bool awaitStatus(SerialPort& port, uint8_t& status, uint32_t timeoutMs, const char* timeoutLine) {
  switch (waitForByte(port, status, timeoutMs)) {
    case ByteWait::Arrived:
      return true;
    case ByteWait::TimedOut:
      consoleWrite(Stream::Out, timeoutLine);
      return false;
    case ByteWait::Failed: {
      const uint32_t code = lastError();
      consoleWrite(Stream::Out, timeoutLine);
      explainWaitFailure(port.path(), code);
      return false;
    }
  }
  return false;
}

}  // namespace

int awaitFlashStatus(SerialPort& port, ImageKind kind) {
  if (isRamKind(kind)) return 0;
  uint8_t status = 0;
  if (!awaitStatus(port, status, kReceivedTimeoutMs, "Error, timeout -> good by\n")) return 1;
  if (status != kStatusReceived) {
    printLine(Stream::Out, Msg::ErrorErasingFlash);
    explainFlashStatus(port.path(), FlashStatusStep::Received, status, kStatusReceived);
    return 1;
  }
  printText(Stream::Out, Msg::ErasingFlashWait);
  if (!awaitStatus(port, status, kErasedTimeoutMs, "Error, timeout -> exit\n")) return 1;
  if (status != kStatusErased) {
    printByte(Stream::Out, Msg::ErrorErasingFlash, status);
    explainFlashStatus(port.path(), FlashStatusStep::Erased, status, kStatusErased);
    return 1;
  }
  printText(Stream::Out, Msg::FlashingImageWait);
  if (!awaitStatus(port, status, kWrittenTimeoutMs, "Error, timeout -> exit\n")) return 1;
  if (status != kStatusWritten) {
    printLine(Stream::Out, Msg::ErrorWritingImage);
    explainFlashStatus(port.path(), FlashStatusStep::Written, status, kStatusWritten);
    return 1;
  }
  printLine(Stream::Out, Msg::Ready);
  return 0;
}

}  // namespace padload
