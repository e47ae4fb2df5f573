#include "serial/xmodem_sender.h"

#include <algorithm>
#include <cstring>

#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/line_output.h"
#include "platform/clock.h"
#include "platform/console/console.h"
#include "common/buffers.h"
#include "platform/process/interrupt.h"
#include "serial/timed_io.h"
#include "serial/xmodem_protocol.h"
#include "common/run_watch.h"
#include "serial/quiet_wait_notice.h"

namespace padload {

namespace {


// Blanks the progress line, written on every way out once the exchange began.
constexpr const char* kBlankLine = "                              \r";

enum class BlockRead { Filled, End, Failed };

// One transfer. The packet buffer is rebuilt in place for every block; once
// the data is used up it holds the single EOT byte.
struct XmodemTransfer {
  uint8_t packet[kXmodemPacketSize] = {};
  size_t packetLength = kXmodemPacketSize;
  uint8_t blockNumber = 1;
  uint64_t blockCount = 0;
  uint64_t acks = 0;
  uint32_t lastPercent = 0;
  uint32_t silentMs = 0;  // waiting without an answer, over the whole transfer
  uint32_t graceMs = 0;   // waiting still owed to the packet just sent
  uint32_t baudRate = kSlowestLineBaud;  // the line's, for the packets' time on it
  int heldReply = -1;  // a receiver's byte read ahead after a CAN; -1: none
  bool packetSent = false;  // until then no ACK has a packet to acknowledge
  int result = 0;
  // Tells the operator when the receiver has said nothing for long.
  QuietWait quiet{0, kQuietBoxNoticeMs, nullptr};
};

uint8_t* blockData(XmodemTransfer& t) { return t.packet + kXmodemHeaderSize; }

void finishPacket(XmodemTransfer& t) {
  t.packet[0] = kXmodemSoh;
  t.packet[1] = t.blockNumber;
  t.packet[2] = static_cast<uint8_t>(255 - t.blockNumber);
  t.packet[kXmodemPacketSize - 1] = xmodemChecksum(blockData(t));
  t.packetLength = kXmodemPacketSize;
}

void offerEot(XmodemTransfer& t) {
  t.packet[0] = kXmodemEot;
  t.packetLength = 1;
}

bool offeringEot(const XmodemTransfer& t) { return t.packetLength == 1; }

// Writes the whole packet. The receiver would take a cut-off packet for a
// damaged one, so a write that fails for any reason, its time-out included,
// ends the transfer.
bool sendPacket(SerialPort& port, const XmodemTransfer& t) {
  size_t done = 0;
  while (done < t.packetLength) {
    size_t written = 0;
    const bool ok = port.write(t.packet + done, t.packetLength - done, written);
    done += written;
    // A call that succeeds without moving a byte would repeat for ever.
    if (!ok || (written == 0 && done < t.packetLength)) {
      const uint32_t code = ok ? kErrorCounterTimeout : lastError();
      consolePrintf(Stream::Err, "Error during write to COM\n");
      explainPortInUse(port.path(), code);
      return false;
    }
  }
  return true;
}

void startGrace(XmodemTransfer& t) { t.graceMs = lineTimeMs(t.baudRate, t.packetLength) + kXmodemAnswerAllowanceMs; }

// Waits in the kernel until the receiver may have sent something. A box
// that stays silent is given all the time it needs; the operator hears
// about it each time the silence adds up to the notice interval. The time
// a packet needs on the line and the receiver's usual answer time are not
// silence: only waiting beyond them counts. The notice of what the tool
// waits for keeps its own time, from the receiver's last byte: the wait
// also ends when that is due, not only at the next reminder.
void awaitReceiver(SerialPort& port, XmodemTransfer& t) {
  const uint32_t start = nowMs();
  port.waitReadable(std::min(t.graceMs + (kXmodemSilenceNoticeMs - t.silentMs), t.quiet.untilDueMs(start)));
  uint32_t waited = elapsedSince(start);
  const uint32_t excused = std::min(waited, t.graceMs);
  t.graceMs -= excused;
  waited -= excused;
  t.silentMs += waited;
  if (t.silentMs >= kXmodemSilenceNoticeMs) {
    printLine(Stream::Out, Msg::StillTryingToSend);
    t.silentMs = 0;
  }
  t.quiet.check(nowMs());
}

void showProgress(XmodemTransfer& t) {
  watchProgress(t.acks * kXmodemDataSize, t.blockCount * kXmodemDataSize);
  const uint32_t percent = transferPercentage(t.acks, t.blockCount);
  if (percent > t.lastPercent) consolePrintf(Stream::Out, "%3d %% transmitted\r", static_cast<int>(percent));
  t.lastPercent = percent;
}

void reportReadFailure(SerialPort& port) {
  const uint32_t code = lastError();
  consolePrintf(Stream::Err, "Error during read from COM1\n");
  explainPortInUse(port.path(), code);
}

// Reads one byte from the receiver: the one held back by a look-ahead
// first. 1 with a byte, 0 with none yet, -1 when the read failed (said).
long readReply(SerialPort& port, XmodemTransfer& t, uint8_t& reply) {
  if (t.heldReply >= 0) {
    reply = static_cast<uint8_t>(t.heldReply);
    t.heldReply = -1;
    return 1;
  }
  const long got = port.read(&reply, 1);
  if (got < 0) reportReadFailure(port);
  return got;
}

// After a CAN: a receiver that gives up sends a second CAN right behind the
// first, so the byte that follows within a character's time and the usual
// answer allowance decides. A second CAN cancels the transfer; anything
// else leaves the first CAN a request to repeat the packet, and the byte
// that came is kept as the receiver's next answer.
bool cancelledByReceiver(SerialPort& port, XmodemTransfer& t) {
  port.waitReadable(lineTimeMs(t.baudRate, 1) + kXmodemAnswerAllowanceMs);
  uint8_t next = 0;
  const long got = port.read(&next, 1);
  if (got < 0) {
    reportReadFailure(port);
    t.result = 1;
    return false;
  }
  if (got == 0) return false;
  if (next == kXmodemCan) return true;
  t.heldReply = next;
  return false;
}

// The receiver drives the exchange: nothing goes out before its first
// control byte, ACK moves on to the next block (an ACK before the first
// packet went out acknowledges nothing: it is line noise, or left over
// from an earlier exchange), NAK and a single CAN ask
// for the offered packet again, two CAN in a row cancel the transfer,
// anything else (such as a 'C' asking for the CRC variant) is ignored. The
// EOT is sent once after the last block's ACK and not waited for: the box's
// report that follows belongs to the caller. `nextBlock` fills the data
// field of the next block.
template <typename NextBlock>
int runExchange(SerialPort& port, XmodemTransfer& t, NextBlock&& nextBlock) {
  const CancelOnInterrupt cancelOnInterrupt;
  finishPacket(t);
  while (true) {
    uint8_t reply = 0;
    const long got = readReply(port, t, reply);
    if (got < 0) {
      t.result = 1;
      break;
    }
    if (got == 0) {
      awaitReceiver(port, t);
      continue;
    }
    t.quiet.progressed(nowMs());
    switch (reply) {
      case kXmodemAck: {
        if (!t.packetSent) continue;
        ++t.blockNumber;
        ++t.acks;
        showProgress(t);
        const BlockRead next = nextBlock(blockData(t));
        if (next == BlockRead::Failed) {
          t.result = 1;
          break;
        }
        if (next == BlockRead::End) {
          offerEot(t);
        } else {
          finishPacket(t);
        }
        break;
      }
      case kXmodemCan:
        if (cancelledByReceiver(port, t)) {
          explainTransferCancelled(port.path(), t.acks);
          setLastError(ERR_BOX_CANCELLED);
          t.result = 1;
        }
        break;  // a single CAN: the offered packet goes out again
      case kXmodemNak:
        break;  // the offered packet goes out again
      default:
        continue;  // not for us: wait for the next byte
    }
    if (t.result != 0) break;
    if (!sendPacket(port, t)) {
      t.result = 1;
      break;
    }
    t.packetSent = true;
    if (offeringEot(t)) break;
    // The answer takes at least a round trip: wait for it before reading,
    // unless the receiver's next answer came already.
    startGrace(t);
    if (t.heldReply < 0) awaitReceiver(port, t);
  }
  consolePrintf(Stream::Out, "%s", kBlankLine);
  return t.result;
}

// Sends `length` bytes from `data`. A short last block is filled up from
// the `available` bytes behind the data where there are any, and with
// zeros beyond them.
int sendBytes(SerialPort& port, const uint8_t* data, size_t length, size_t available) {
  XmodemTransfer t;
  t.quiet = QuietWait(nowMs(), kQuietBoxNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::XmodemReceiver));
  t.blockCount = (length + kXmodemDataSize - 1) / kXmodemDataSize;
  LineSettings line;
  if (port.getSettings(line) && line.baudRate != 0) t.baudRate = line.baudRate;
  size_t packed = 0;
  auto fill = [&](uint8_t* block) {
    const size_t take = packed < available ? std::min(kXmodemDataSize, available - packed) : 0;
    std::memcpy(block, data + packed, take);
    std::memset(block + take, 0, kXmodemDataSize - take);
    packed += kXmodemDataSize;
  };
  fill(blockData(t));
  return runExchange(port, t, [&](uint8_t* block) {
    if (packed >= length) return BlockRead::End;
    fill(block);
    return BlockRead::Filled;
  });
}

}  // namespace

uint32_t transferPercentage(uint64_t acks, uint64_t blocks) {
  if (blocks == 0) return 0;
  return static_cast<uint32_t>(acks * 100 / blocks);
}

int XmodemSendImage(SerialPort& port, std::span<const uint8_t> image) {
  if (image.empty()) {
    consolePrintf(Stream::Err, "Cannot send an empty image by X modem\n");
    return 1;
  }
  return sendBytes(port, image.data(), image.size(), image.size());
}

int XmodemSendBuffer(SerialPort& port, uint32_t length) {
  // With nothing to send there is no block to offer and no share to show;
  // beyond the buffer's end there is no data to take.
  if (length == 0 || length > kTransferBufferSize) {
    consolePrintf(Stream::Err, "Cannot send %u bytes by X modem: the transfer buffer holds 1 to %zu\n", length,
                  kTransferBufferSize);
    return 1;
  }
  return sendBytes(port, transferBuffer(), length, kTransferBufferSize);
}

}  // namespace padload
