/*
 * Handles progress display and failure reports for streams. StreamProgress turns byte counts into
 * a percentage shown only when it rises. KeepStreamBoxWords holds the box's words from the read
 * that broke off a stream, and ReportTransferFailure prints the message for an error code and
 * hands those words to the explanation. ForgetStreamBoxWords clears them, so a later failure does
 * not carry an earlier stream's words.
 */
#include "procedures/stream_report.h"

#include <string>

#include "common/run_watch.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

// The box's words from the read that ended the last stream it broke off.
std::string streamBoxWords;

}  // namespace

void StreamProgress::report(uint64_t done, uint64_t total, uint64_t taken) {
  // A taken of UINT64_MAX means no separate count was given, so the watch gets the done count
  // instead.
  watchProgress(taken == UINT64_MAX ? done : taken, total);
  if (!shown_ || total == 0) return;
  // A total of 0 has returned above, which keeps this division defined. Worked example: 995 of
  // 1000 gives 99, which FullFrom99 shows as 100.
  int percent = static_cast<int>(done * 100 / total);
  if (rounding_ == PercentRounding::FullFrom99 && percent > 98) percent = 100;
  if (percent <= percent_) return;
  percent_ = percent;
  showTransferProgress(percent);
}

void showTransferProgress(int percent) {
  printPercent(Stream::Out, Msg::Transferred, percent);
  // The 27 backspaces take the cursor back, so the next percentage is written over this one.
  consoleWrite(Stream::Out, std::string(27, '\b'));
}

void ForgetStreamBoxWords() { streamBoxWords.clear(); }

void KeepStreamBoxWords(std::span<const uint8_t> reply) {
  streamBoxWords = BoxWords({reinterpret_cast<const char*>(reply.data()), reply.size()});
  if (!streamBoxWords.empty()) watchBoxWords(streamBoxWords);
}

void ReportTransferFailure(uint32_t code) {
  switch (code) {
    case ERR_TIMEOUT:
      printLineGap(Stream::Err, Msg::BoxDoesNotRespond);
      break;
    case ERR_BOX_FAULT:
      printLineGap(Stream::Err, Msg::TransferErrors);
      break;
    case ERR_FLASH_ID:
      printLine(Stream::Err, Msg::FlashIdsDontMatch);
      break;
    case ERR_BOX_ERROR:
      printLine(Stream::Err, Msg::BoxError);
      break;
    default:
      printNumberGap(Stream::Err, Msg::FatalError, static_cast<int>(code));
      break;
  }
  explainBoxEndedTransfer(code, streamBoxWords);
}

}  // namespace padload
