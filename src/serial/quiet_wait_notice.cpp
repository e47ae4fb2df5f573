/*
 * Builds the notice a QuietWait gives as a closure that copies the device name, subject and likely
 * cause and keeps the `boxText` pointer. Each call writes the noteQuietWait line for the time
 * waited, then hands that same line to the run's watcher with the subject's word.
 */
#include "serial/quiet_wait_notice.h"

#include "common/run_watch.h"

namespace padload {

namespace {

// The word a watcher of the run knows the wait by.
const char* subjectWord(QuietWaitSubject subject) {
  switch (subject) {
    case QuietWaitSubject::BoxText: return "box_text";
    case QuietWaitSubject::LineTakesBytes: return "line_takes_bytes";
    case QuietWaitSubject::HyperBootloader: return "hyper_bootloader";
    case QuietWaitSubject::XmodemReceiver: return "xmodem_answer";
    case QuietWaitSubject::BoxReport: return "box_report";
    case QuietWaitSubject::LoaderReady: return "loader_ready";
    case QuietWaitSubject::PacketAnswer: return "packet_answer";
  }
  // Reached only for a value outside the enumerators the switch names.
  return "";
}

}  // namespace

QuietWaitNotice quietWaitNotice(const std::string& device, QuietWaitSubject subject, const char* boxText,
                                const std::string& likelyCause) {
  return [device, subject, boxText, likelyCause](uint32_t waitedMs) {
    const std::string line = noteQuietWait(device, subject, waitedMs, boxText, likelyCause);
    // The watcher hears the awaited text only for a BoxText wait that was given one; otherwise it
    // hears an empty string.
    watchWaiting(subjectWord(subject), waitedMs, subject == QuietWaitSubject::BoxText && boxText ? boxText : "", line);
  };
}

}  // namespace padload
