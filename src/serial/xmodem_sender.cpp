#include "serial/xmodem_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/messages.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "serial/buffers.h"
#include "serial/xmodem_protocol.h"

namespace padload {

namespace {

constexpr int kMessageNoAnswer = 54;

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
  uint32_t silentMs = 0;  // waiting without a byte, over the whole transfer
  int result = 0;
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
      consolePrintf(Stream::Err, "Error during write to COM\n");
      return false;
    }
  }
  return true;
}

// Waits in the kernel until the receiver may have sent something. A box
// that stays silent is given all the time it needs; the operator hears
// about it each time the silence adds up to the notice interval.
void awaitReceiver(SerialPort& port, XmodemTransfer& t) {
  const uint32_t start = nowMs();
  port.waitReadable(kXmodemSilenceNoticeMs - t.silentMs);
  t.silentMs += elapsedSince(start);
  if (t.silentMs >= kXmodemSilenceNoticeMs) {
    printMessage(Stream::Out, "%s\n", kMessageNoAnswer);
    t.silentMs = 0;
  }
}

void showProgress(XmodemTransfer& t) {
  const uint32_t percent = TransferPercentage(t.acks, t.blockCount);
  if (percent > t.lastPercent) consolePrintf(Stream::Out, "%3d %% transmitted\r", static_cast<int>(percent));
  t.lastPercent = percent;
}

// The receiver drives the exchange: nothing goes out before its first
// control byte, ACK moves on to the next block, NAK and CAN ask for the
// offered packet again, anything else (such as a 'C' asking for the CRC
// variant) is ignored. The EOT is sent once after the last block's ACK and
// not waited for: the box's report that follows belongs to the caller.
// `nextBlock` fills the data field of the next block.
template <typename NextBlock>
int runExchange(SerialPort& port, XmodemTransfer& t, NextBlock&& nextBlock) {
  const CancelOnInterrupt cancelOnInterrupt;
  finishPacket(t);
  while (true) {
    uint8_t reply = 0;
    const long got = port.read(&reply, 1);
    if (got < 0) {
      consolePrintf(Stream::Err, "Error during read from COM1\n");
      t.result = 1;
      break;
    }
    if (got == 0) {
      awaitReceiver(port, t);
      continue;
    }
    switch (reply) {
      case kXmodemAck: {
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
      case kXmodemNak:
      case kXmodemCan:
        break;  // the offered packet goes out again
      default:
        continue;  // not for us: wait for the next byte
    }
    if (t.result != 0) break;
    if (!sendPacket(port, t)) {
      t.result = 1;
      break;
    }
    if (offeringEot(t)) break;
    // The answer takes at least a round trip: wait for it before reading.
    awaitReceiver(port, t);
  }
  consolePrintf(Stream::Out, "%s", kBlankLine);
  return t.result;
}

// The image file, closed on every way out.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// The image file, read ahead in pieces: one system call per piece instead
// of one per block.
struct FileBlocks {
  int fd = -1;
  uint8_t ahead[16 * 1024];
  size_t next = 0;  // first unused byte in `ahead`
  size_t end = 0;   // bytes in `ahead`
  bool endOfFile = false;
};

// Reads up to one block. A block that the file's end cuts short is filled
// up with zeros. Returns the number of bytes read, or -1 on failure.
long readBlock(FileBlocks& file, uint8_t* data) {
  size_t got = 0;
  while (got < kXmodemDataSize) {
    if (file.next == file.end) {
      if (file.endOfFile) break;
      const ssize_t n = ::read(file.fd, file.ahead, sizeof file.ahead);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) {
        file.endOfFile = true;
        break;
      }
      file.next = 0;
      file.end = static_cast<size_t>(n);
    }
    const size_t take = std::min(kXmodemDataSize - got, file.end - file.next);
    std::memcpy(data + got, file.ahead + file.next, take);
    file.next += take;
    got += take;
  }
  if (got > 0) std::memset(data + got, 0, kXmodemDataSize - got);
  return static_cast<long>(got);
}

}  // namespace

uint32_t TransferPercentage(uint64_t acks, uint64_t blocks) {
  if (blocks == 0) return 0;
  return static_cast<uint32_t>(acks * 100 / blocks);
}

int XmodemSendFile(SerialPort& port, const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    consolePrintf(Stream::Err, "Cannot open file %s\n", path.c_str());
    return 1;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    consolePrintf(Stream::Err, "Cannot determine size of file %s\n", path.c_str());
    return 1;
  }

  XmodemTransfer t;
  t.blockCount = (static_cast<uint64_t>(info.st_size) + kXmodemDataSize - 1) / kXmodemDataSize;
  FileBlocks blocks;
  blocks.fd = file.get();
  const long first = readBlock(blocks, blockData(t));
  if (first < 0) {
    consolePrintf(Stream::Err, "Error during read from file %s\n", path.c_str());
    return 1;
  }
  if (first == 0) {
    consolePrintf(Stream::Err, "Unexpected end of file %s\n", path.c_str());
    return 1;
  }

  return runExchange(port, t, [&](uint8_t* data) {
    const long n = readBlock(blocks, data);
    if (n < 0) {
      consolePrintf(Stream::Err, "Error during read from file %s\n", path.c_str());
      return BlockRead::Failed;
    }
    return n == 0 ? BlockRead::End : BlockRead::Filled;
  });
}

int XmodemSendBuffer(SerialPort& port, uint32_t length) {
  // With nothing to send there is no block to offer and no share to show;
  // beyond the buffer's end there is no data to take.
  if (length == 0 || length > kTransferBufferSize) {
    consolePrintf(Stream::Err, "Cannot send %u bytes by X modem: the transfer buffer holds 1 to %zu\n", length,
                  kTransferBufferSize);
    return 1;
  }
  const uint8_t* buffer = transferBuffer();
  XmodemTransfer t;
  t.blockCount = (length + kXmodemDataSize - 1) / kXmodemDataSize;
  // A short last block carries the buffer's following bytes; the buffer
  // size is a multiple of the block size, so they are always there.
  std::memcpy(blockData(t), buffer, kXmodemDataSize);
  size_t packed = kXmodemDataSize;
  return runExchange(port, t, [&](uint8_t* data) {
    if (packed >= length) return BlockRead::End;
    std::memcpy(data, buffer + packed, kXmodemDataSize);
    packed += kXmodemDataSize;
    return BlockRead::Filled;
  });
}

}  // namespace padload
