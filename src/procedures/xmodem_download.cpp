#include "procedures/xmodem_download.h"

#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/clock.h"
#include "platform/console/console.h"
#include "platform/last_error.h"
#include "procedures/menu_dialogue.h"
#include "serial/timed_io.h"
#include "serial/xmodem_sender.h"
#include "common/run_watch.h"
#include "serial/quiet_wait_notice.h"

namespace padload {

namespace {

// The box's last words after the transfer, in the order they are matched.
// Only the last one says the image was taken. The box's rejections of the
// image header are numbers 5, 7 and 8.
constexpr const char* kFinalTexts[BoxReportWatch::kTextCount] = {
    "Download failed! Please try again\n\r",
    "Wrong file format.\n\r",
    "CRC check failed! Please try again\n\r",
    "Header CRC check failed! Please try again\n\r",
    "The software cannot be used with this stb.\n\r",
    "Header size is invalid! Please try again\n\r",
    "This is not a newer software version\n\r",
    "Header type is unknown! Please try again\n\r",
    "Header length does not match the file! Please try again\n\r",
    "Start application         \n\r",
};
constexpr int kAcceptedText = 9;

bool echoable(uint8_t byte) { return (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x20 && byte <= 0x7E); }

}  // namespace

int BoxReportWatch::feed(uint8_t byte) {
  for (int i = 0; i < kTextCount; ++i) {
    const char* t = kFinalTexts[i];
    if (byte == static_cast<uint8_t>(t[at_[i]])) {
      if (t[++at_[i]] == '\0') {
        at_[i] = 0;
        return i;
      }
    } else {
      at_[i] = 0;
    }
  }
  return -1;
}

bool BoxReportWatch::accepted(int text) { return text == kAcceptedText; }
const char* BoxReportWatch::text(int number) {
  return number >= 0 && number < kTextCount ? kFinalTexts[number] : "";
}

int XmodemDownload(const ProcedureArgs& args) {
  SerialPort& port = args.port;
  if (!awaitBoxText(port, "Please start transfer with X modem protocol.")) return 1;
  int result = XmodemSendImage(port, args.image);

  // The box reports on the image in plain text: shown as it comes, read
  // until one of its final texts. Only a line that hangs up ends the watch
  // otherwise.
  BoxReportWatch watch;
  QuietWait quiet(nowMs(), kQuietFlashNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::BoxReport));
  int recognised = -1;
  // The box's last line, for the record: a final text may end another
  // ("Header CRC check failed!" ends as "CRC check failed!" does).
  std::string line;
  std::string lastLine;
  while (recognised < 0) {
    uint8_t byte = 0;
    const long got = port.read(&byte, 1);
    if (got < 0) {
      const uint32_t code = lastError();
      consoleWrite(Stream::Out, "\n");
      // A transfer that failed has said why already; the same line once
      // more would add nothing.
      if (result == 0) explainWaitFailure(port.path(), code);
      result = 1;
      break;
    }
    if (got == 0) {
      port.waitReadable(quiet.untilDueMs(nowMs()));
      quiet.check(nowMs());
      continue;
    }
    quiet.progressed(nowMs());
    if (echoable(byte)) consoleWrite(Stream::Out, std::string_view(reinterpret_cast<const char*>(&byte), 1));
    if (byte == '\r' || byte == '\n') {
      if (!line.empty()) lastLine = std::move(line);
      line.clear();
    } else if (byte >= ' ' && byte < 127 && line.size() < kBoxWordsMax) {
      line += static_cast<char>(byte);
    }
    recognised = watch.feed(byte);
  }
  if (!BoxReportWatch::accepted(recognised)) {
    if (recognised >= 0) watchBoxWords(lastLine);
    printErrorBanner();
    result = 1;
  }
  printLine(Stream::Out, Msg::Done);
  return result;
}

}  // namespace padload
