#include "procedures/dated_irdeto_download.h"

#include <algorithm>

#include "image/pad_format.h"
#include "messages/messages.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/block_transfer.h"
#include "procedures/menu_dialogue.h"

namespace padload {

namespace {

constexpr uint8_t kIrdetoAnnouncementType = 0x07;

uint8_t bcd(int value) { return static_cast<uint8_t>((value / 10) << 4 | (value % 10)); }

}  // namespace

std::array<uint8_t, 5> dateTimeStamp(const LocalTime& t) {
  const int y = t.year - 1900;
  const int m = t.month;
  const int l = (m == 1 || m == 2) ? 1 : 0;
  const int mjd = 14956 + t.day + static_cast<int>((y - l) * 365.25) + static_cast<int>((m + 1 + l * 12) * 30.6001);
  return {static_cast<uint8_t>(mjd >> 8), static_cast<uint8_t>(mjd), bcd(t.hour), bcd(t.minute), bcd(t.second)};
}

std::array<uint8_t, 9> irdetoAnnouncement(uint32_t imageSize, uint32_t imageId) {
  std::array<uint8_t, 9> record{};
  writeBigEndian32(record.data(), imageSize);
  record[4] = kIrdetoAnnouncementType;
  writeBigEndian32(record.data() + 5, imageId);
  return record;
}

int DatedIrdetoDownload(const ProcedureArgs& args) {
  SerialPort& port = args.port;
  if (!awaitBoxText(port, "choice!:")) return 1;
  consoleWrite(Stream::Out, "Choice found\n");
  if (!switchToMenuSpeed(port)) return 1;

  sleepMs(kMenuPauseMs);
  if (!sendMenuAnswer(port, kMenuDatedImage)) return 1;
  if (!awaitBoxText(port, "file:")) return 1;
  announceDownload();

  if (!sendToBox(port, dateTimeStamp(clock().localTime()))) return 1;
  if (!sendToBox(port, irdetoAnnouncement(args.imageSize, args.imageId))) return 1;

  if (SendFileInBlocks(port, args.image, {.showProgress = true, .headerBlockFirst = true}) != 1) {
    const uint32_t code = lastError();
    if (code == ERR_BOX_STOP) {
      // The box has taken what it needs and stops the stream itself.
      printLine(Stream::Out, Msg::Done);
      port.close();
      return 0;
    }
    reportFailedTransfer(port, code);
    return 1;
  }

  // The box checks what it received against the sum of the image's bytes.
  const size_t summed = std::min<size_t>(args.imageSize, args.image.size());
  uint8_t sum[4];
  writeBigEndian32(sum, byteSum(args.image.first(summed)));
  if (!sendToBox(port, sum)) return 1;
  // The box's STOP ends the stream well; once the sum is out, only
  // "finished!" ends the wait.
  return awaitFlashProgrammed(port, BoxStop::Ignored) ? 0 : 1;
}

}  // namespace padload
