/*
 * Formats and prints the tool's diagnostic lines in English or German. Every message is a Text key
 * that indexes the kTexts table, and a compile-time check keeps that table in key order. text()
 * picks the language from programValues(). PADLOAD_NOTE fills the chosen format through formatText
 * and passes the line to note, which writes it to the error stream and also forwards it to
 * watchExplanation when the key explains a failure. Each public explain or note function maps one
 * condition (an image check, a port open, a wait code, a box answer) to a key and its arguments.
 * Some first build sub-phrases, such as hints, header shapes and advice, from other keys and pass
 * them in as %s. ownTextCount and ownText expose the raw table by index.
 */
#include "messages/notes.h"

#include "common/run_watch.h"
#include "messages/program_values.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "platform/files/observer_file.h"
#include "platform/port/port_errors.h"

#include <iterator>

namespace padload {

namespace {

// One row of kTexts: key must equal the row's index, and english and german are printf-style
// formats that take the same conversions. Rows used as fragments, such as hints, shapes, advice
// and wait subjects, carry no trailing newline because they are substituted into a full line.
struct OwnText {
  int key;
  const char* english;
  const char* german;
};

// Texts of the tool's own. Both languages of a text take the same
// conversions in the same order.
enum Text : int {
  kFileError,
  kNotRegularFile,
  kTooLarge,
  kEmpty,
  kEndsInLengthField,
  kTooShort,
  kLengthBeyondFile,
  kBadHeaderSize,
  kSumDiffers,
  kPortFailure,
  kHintDialout,
  kHintOwner,
  kHintBusy,
  kHintNotSerial,
  kHintMissing,
  kHintNamedMissing,
  kBoxReportedError,
  kHungUp,
  kNoAnswerInTime,
  kReceiveBufferFull,
  kWriteTimedOut,
  kPortInUse,
  kProcedureNotBuilt,
  kInterrupted,
  kUnknownService,
  kWaitingForFile,
  kCommandRefused,
  kNotCompressible,
  kNoFlashSignature,
  kPayloadStartDiffers,
  kImageWithoutId,
  kStatusNotANumber,
  kStatusUnsupported,
  kStatusOpenFailed,
  kStatusNoReader,
  kStatusEventsLost,
  kFileNotLocked,
  kIgnoredArguments,
  kTransferBufferBound,
  kHyperNotProvided,
  kHyperWrongSize,
  kHyperWrongStart,
  kHyperWrongSum,
  kFirstGenerationHeader,
  kHeaderShapeCause,
  kShapeNone,
  kShapeTypeByte,
  kShapeTypeAndId,
  kTransferCancelled,
  kQuietWait,
  kQuietWaitLikelyCause,
  kQuietBoxText,
  kQuietLineTakesBytes,
  kQuietHyperBootloader,
  kQuietXmodemReceiver,
  kQuietBoxReport,
  kBoxErrorWords,
  kBoxStoppedTransfer,
  kPacketGivenUp,
  kPacketAnswer,
  kPacketNoAnswer,
  kWrongKindNormal,
  kWrongKindQuiet,
  kLineLostBeforeReopen,
  kOtherDevice,
  kSatelliteNeedsMenu,
  kMenuSpeedFailed,
  kVersionUnknown,
  kVersionTakesTypes,
  kIdMismatch,
  kIdAdvicePatch,
  kIdAdviceAsItIs,
  kIdAdviceNoPatch,
  kFlashStatusAnswer,
  kStatusWordsReceived,
  kStatusWordsErased,
  kStatusWordsWritten,
  kLoaderVersionUnknown,
  kQuietLoaderReady,
  kQuietPacketAnswer,
  kTraceOpenFailed,
  kTraceIncomplete,
  kTraceRefused,
  kObserverIsImage,
  kObserverIsPort,
  kObserverIsTerminal,
  // Not a text: the number of keys. It sizes the table check and bounds ownText, so it must stay
  // last.
  kTextCount
};

// Rows are listed in Text order, so kTexts[t] is the row of key t. A key gets only one row; adding
// a key means adding its row at the same position, or the static_assert below fails.
constexpr OwnText kTexts[] = {
    {kFileError, "padload: %s: %s\n", "padload: %s: %s\n"},
    {kNotRegularFile, "padload: %s: not a regular file\n", "padload: %s: keine gewoehnliche Datei\n"},
    {kTooLarge, "padload: %s: the file has %llu bytes, more than the %llu bytes the tool holds in memory\n",
     "padload: %s: die Datei hat %llu Bytes, mehr als die %llu Bytes, die das Programm im Speicher haelt\n"},
    {kEmpty, "padload: %s: the file is empty\n", "padload: %s: die Datei ist leer\n"},
    {kEndsInLengthField, "padload: %s: the file ends inside the length field (%llu bytes)\n",
     "padload: %s: die Datei endet im Laengenfeld (%llu Bytes)\n"},
    {kTooShort, "padload: %s: the file has %llu bytes; an image has more than 8\n",
     "padload: %s: die Datei hat %llu Bytes; ein Image hat mehr als 8\n"},
    {kLengthBeyondFile, "padload: %s: the length field says %u payload bytes, more than the file's %llu bytes hold\n",
     "padload: %s: das Laengenfeld nennt %u Nutzdatenbytes, mehr als die %llu Bytes der Datei fassen\n"},
    {kBadHeaderSize, "padload: %s: %llu bytes are left for the header, which has 0, 1 or 5\n",
     "padload: %s: fuer den Kopf bleiben %llu Bytes, er hat aber 0, 1 oder 5\n"},
    {kSumDiffers, "padload: %s: stored sum 0x%08X differs from 0x%08X\n",
     "padload: %s: gespeicherte Summe 0x%08X weicht von 0x%08X ab\n"},
    {kPortFailure, "padload: %s: %s%s\n", "padload: %s: %s%s\n"},
    {kHintDialout, " (your user must be in the group dialout: sudo usermod -aG dialout $USER, then log in again)",
     " (Ihr Benutzer muss zur Gruppe dialout gehoeren: sudo usermod -aG dialout $USER, dann neu anmelden)"},
    {kHintOwner, " (the device belongs to %s, group %s, mode %03o)", " (das Geraet gehoert %s, Gruppe %s, Modus %03o)"},
    {kHintBusy, " (the port is in use by another program)", " (die Schnittstelle wird von einem anderen Programm benutzt)"},
    {kHintNotSerial, " (not a serial device)", " (keine serielle Schnittstelle)"},
    {kHintMissing, " (set %s to the device of your adapter, such as %s)",
     " (setzen Sie %s auf das Geraet Ihres Adapters, etwa %s)"},
    {kHintNamedMissing, " (%s is set to %s, and that device is missing: plug the adapter in, or set %s to the "
     "device it was given)",
     " (%s ist auf %s gesetzt, und dieses Geraet fehlt: stecken Sie den Adapter an oder setzen Sie %s auf das "
     "Geraet, das er bekommen hat)"},
    {kBoxReportedError, "padload: the box reported an error\n", "padload: die Box hat einen Fehler gemeldet\n"},
    {kHungUp, "padload: %s: the line was hung up (device removed?)\n",
     "padload: %s: die Leitung wurde getrennt (Geraet entfernt?)\n"},
    {kNoAnswerInTime, "padload: %s: the box did not answer in time\n", "padload: %s: die Box hat nicht rechtzeitig geantwortet\n"},
    {kReceiveBufferFull, "padload: %s: the box sent more text than fits the receive buffer without the awaited text\n",
     "padload: %s: die Box hat mehr Text geschickt, als der Empfangspuffer fasst, ohne den erwarteten\n"},
    {kWriteTimedOut, "padload: %s: the line did not take the bytes in time\n",
     "padload: %s: die Leitung hat die Bytes nicht rechtzeitig abgenommen\n"},
    {kPortInUse, "padload: the port in use is %s\n", "padload: benutzt wird die Schnittstelle %s\n"},
    {kProcedureNotBuilt, "padload: bootloader %s: its transfer procedure is not available in this build yet\n",
     "padload: Bootloader %s: sein Uebertragungsverfahren ist in dieser Ausgabe noch nicht verfuegbar\n"},
    {kInterrupted, "padload: update interrupted; the box may need its update again",
     "padload: Aktualisierung abgebrochen; die Box muss eventuell erneut aktualisiert werden"},
    {kUnknownService, "padload: %s: no such satellite service; the services are eol (Europe Online), orb (ORB) and mix (any "
     "available)\n",
     "padload: %s: diesen Satellitendienst gibt es nicht; die Dienste sind eol (Europe Online), orb (ORB) und mix "
     "(irgendein verfuegbarer)\n"},
    {kWaitingForFile, "padload: %s: another update in this directory is using it; waiting until it is done\n",
     "padload: %s: eine andere Aktualisierung in diesem Verzeichnis benutzt sie; warten, bis sie fertig ist\n"},
    {kCommandRefused, "padload: %s: the box answered 0x%02X to the transfer command instead of 0xFE\n",
     "padload: %s: die Box hat auf das Uebertragungskommando 0x%02X statt 0xFE geantwortet\n"},
    {kNotCompressible, "padload: the image does not get smaller when compressed, and this packet loader takes flash applications only "
     "compressed\n",
     "padload: das Image wird beim Komprimieren nicht kleiner, und dieser Paketlader nimmt Flash-Anwendungen nur "
     "komprimiert\n"},
    {kNoFlashSignature, "padload: %s: no flash signature at payload offset 16384 or 65536\n",
     "padload: %s: keine Flash-Signatur bei Nutzdatenposition 16384 oder 65536\n"},
    {kPayloadStartDiffers, "padload: %s: the payload does not begin with %s\n", "padload: %s: die Nutzdaten beginnen nicht mit %s\n"},
    {kImageWithoutId, "padload: %s: the image carries no id (header of %u bytes); -x sends it anyway\n",
     "padload: %s: das Image traegt keine ID (Kopf mit %u Bytes); mit -x wird es trotzdem gesendet\n"},
    {kStatusNotANumber, "padload: PADLOAD_STATUS_FD=%s: not a descriptor number; no status events are written there\n",
     "padload: PADLOAD_STATUS_FD=%s: keine Deskriptornummer; dorthin werden keine Statusereignisse geschrieben\n"},
    {kStatusUnsupported, "padload: PADLOAD_STATUS_FD is not supported on this system; use PADLOAD_STATUS_FILE\n",
     "padload: PADLOAD_STATUS_FD wird auf diesem System nicht unterstuetzt; verwenden Sie PADLOAD_STATUS_FILE\n"},
    {kStatusOpenFailed, "padload: %s=%s: %s; no status events are written there\n",
     "padload: %s=%s: %s; dorthin werden keine Statusereignisse geschrieben\n"},
    {kStatusNoReader, "padload: %s=%s: a FIFO nobody reads; no status events are written there\n",
     "padload: %s=%s: ein FIFO, das niemand liest; dorthin werden keine Statusereignisse geschrieben\n"},
    {kStatusEventsLost, "padload: %s=%s: the reader did not keep up; %u status events were lost\n",
     "padload: %s=%s: der Leser kam nicht nach; %u Statusereignisse gingen verloren\n"},
    {kFileNotLocked, "padload: %s: the file system does not lock it (%s); going on without the lock, so no other update "
     "may use this directory meanwhile\n",
     "padload: %s: das Dateisystem sperrt sie nicht (%s); weiter ohne Sperre, daher darf keine andere Aktualisierung "
     "dieses Verzeichnis solange benutzen\n"},
    {kIgnoredArguments, "padload: everything after %s is ignored (options go before it): %s\n",
     "padload: alles nach %s wird ignoriert (Optionen gehoeren davor): %s\n"},
    {kTransferBufferBound, "padload: %s: the file has %llu bytes, more than the %llu bytes of the transfer buffer that -x and -c "
     "send from\n",
     "padload: %s: die Datei hat %llu Bytes, mehr als die %llu Bytes des Uebertragungspuffers, aus dem -x und -c "
     "senden\n"},
    {kHyperNotProvided, "padload: bootloader %s takes its image through the hyper bootloader, which this build does not "
     "carry: set PADLOAD_HYPER_IMAGE to the hyper bootloader's file (%u bytes), or build the tool with cmake "
     "-DPADLOAD_HYPER_IMAGE=FILE\n",
     "padload: Bootloader %s nimmt sein Image ueber den Hyper-Bootloader, den diese Ausgabe nicht enthaelt: setzen Sie "
     "PADLOAD_HYPER_IMAGE auf die Datei des Hyper-Bootloaders (%u Bytes) oder bauen Sie das Programm mit cmake "
     "-DPADLOAD_HYPER_IMAGE=DATEI\n"},
    {kHyperWrongSize, "padload: %s: the file has %llu bytes, the hyper bootloader has %u\n",
     "padload: %s: die Datei hat %llu Bytes, der Hyper-Bootloader hat %u\n"},
    {kHyperWrongStart, "padload: %s: the file does not begin with the hyper bootloader's start code (10 00 00 01, then 12 "
     "zero bytes)\n",
     "padload: %s: die Datei beginnt nicht mit dem Startcode des Hyper-Bootloaders (10 00 00 01, dann 12 Nullbytes)\n"},
    {kHyperWrongSum, "padload: %s: the bytes sum to 0x%08X, the hyper bootloader's to 0x%08X\n",
     "padload: %s: die Bytes ergeben die Summe 0x%08X, die des Hyper-Bootloaders 0x%08X\n"},
    {kFirstGenerationHeader, "padload: %s: %s; the image is sent unchanged, and only the box shows whether its hyper "
     "bootloader reads it\n",
     "padload: %s: %s; das Image wird unveraendert gesendet, und erst die Box zeigt, ob ihr Hyper-Bootloader es "
     "liest\n"},
    {kHeaderShapeCause, "the image's header (%s) differs from that of the box's own hyper.pad (%s)",
     "der Kopf des Images (%s) weicht von dem der eigenen hyper.pad der Box (%s) ab"},
    {kShapeNone, "none", "keiner"},
    {kShapeTypeByte, "1 byte, type 0x%02X", "1 Byte, Typ 0x%02X"},
    {kShapeTypeAndId, "5 bytes, type 0x%02X, id 0x%08X", "5 Bytes, Typ 0x%02X, ID 0x%08X"},
    {kTransferCancelled, "padload: %s: the box cancelled the transfer (blocks acknowledged: %llu)\n",
     "padload: %s: die Box hat die Uebertragung abgebrochen (bestaetigte Bloecke: %llu)\n"},
    {kQuietWait, "padload: %s: waiting for %s, nothing for %u s; the box may be switched off, the cable loose or on another "
     "port; Ctrl-C ends the run and restores the port\n",
     "padload: %s: warte auf %s, seit %u s nichts; die Box ist vielleicht ausgeschaltet, das Kabel lose oder an einer "
     "anderen Schnittstelle; Strg-C beendet den Lauf und stellt die Schnittstelle wieder her\n"},
    {kQuietWaitLikelyCause, "padload: %s: waiting for %s, nothing for %u s; likely cause: %s, and the hyper bootloader "
     "may still wait for bytes of an image it reads otherwise; else the box may be switched off, the cable loose or on "
     "another port; Ctrl-C ends the run and restores the port\n",
     "padload: %s: warte auf %s, seit %u s nichts; wahrscheinliche Ursache: %s, und der Hyper-Bootloader wartet "
     "vielleicht noch auf Bytes eines Images, das er anders liest; sonst ist die Box vielleicht ausgeschaltet, das "
     "Kabel lose oder an einer anderen Schnittstelle; Strg-C beendet den Lauf und stellt die Schnittstelle wieder "
     "her\n"},
    {kQuietBoxText, "the box to send \"%s\"", "den Text \"%s\" der Box"},
    {kQuietLineTakesBytes, "the box to take the bytes sent to it (it holds CTS low or reads nothing)",
     "die Abnahme der gesendeten Bytes durch die Box (sie haelt CTS niedrig oder liest nichts)"},
    {kQuietHyperBootloader, "the hyper bootloader to answer \"hyperboot\"",
     "die Antwort \"hyperboot\" des Hyper-Bootloaders"},
    {kQuietXmodemReceiver, "the box to answer the XMODEM block", "die Antwort der Box auf den XMODEM-Block"},
    {kQuietBoxReport, "the box's report on the image", "den Bericht der Box ueber das Image"},
    {kBoxErrorWords, "padload: the box broke the transfer off with its error line: %s\n",
     "padload: die Box hat die Uebertragung mit ihrer Fehlerzeile abgebrochen: %s\n"},
    {kBoxStoppedTransfer, "padload: the box stopped the transfer (it sent STOP) and did not take the image\n",
     "padload: die Box hat die Uebertragung angehalten (sie hat STOP gesendet) und das Image nicht angenommen\n"},
    {kPacketGivenUp, "padload: %s: packet %u of %u was sent %d times without being accepted (last answer: %s); the "
     "tool gives up after that many tries\n",
     "padload: %s: Paket %u von %u wurde %d-mal gesendet und nicht angenommen (letzte Antwort: %s); nach so vielen "
     "Versuchen gibt das Programm auf\n"},
    {kPacketAnswer, "0x%02X, 0x00 accepts", "0x%02X, 0x00 nimmt an"},
    {kPacketNoAnswer, "none within a second", "keine binnen einer Sekunde"},
    {kWrongKindNormal, "padload: -t %c: this program takes A (flash application) and F (factory settings); R, B, C and S "
     "are taken under its quiet name, %s\n",
     "padload: -t %c: dieses Programm nimmt A (Flash-Anwendung) und F (Werkseinstellungen); R, B, C und S nimmt es "
     "unter seinem stillen Namen %s\n"},
    {kWrongKindQuiet, "padload: -t %c: the kinds are A, F, R, B, C and S\n",
     "padload: -t %c: die Arten sind A, F, R, B, C und S\n"},
    {kLineLostBeforeReopen, "padload: %s: the line was hung up while the tool was reaching the box (the box side "
     "closed it), and opening it again failed\n",
     "padload: %s: die Leitung wurde getrennt, waehrend das Programm die Box zu erreichen versuchte (die Seite der Box "
     "hat sie geschlossen), und erneutes Oeffnen ist gescheitert\n"},
    {kOtherDevice, "padload: %s: leads to another device now (%s) than the one this box's run began on (%s); the tool "
     "did not use it\n",
     "padload: %s: fuehrt jetzt zu einem anderen Geraet (%s) als dem, mit dem der Lauf fuer diese Box begann (%s); das "
     "Programm hat es nicht benutzt\n"},
    {kSatelliteNeedsMenu, "padload: -s is taken only by the menu bootloaders (2.0 to 4.67, 20.5 to 21.2), reached with "
     "CTS flow control; a box that does not drive CTS or shows no menu cannot start a satellite update\n",
     "padload: -s nehmen nur die Menue-Bootloader (2.0 bis 4.67, 20.5 bis 21.2), erreicht mit CTS-Flusssteuerung; eine "
     "Box, die CTS nicht treibt oder kein Menue zeigt, kann keine Satelliten-Aktualisierung starten\n"},
    {kMenuSpeedFailed, "padload: %s: the port did not change to %u bit/s, the speed of the box's menu\n",
     "padload: %s: die Schnittstelle hat nicht auf %u Bit/s umgestellt, die Geschwindigkeit des Box-Menues\n"},
    {kVersionUnknown, "padload: bootloader %s is none of the versions this tool knows (-V lists them); the "
     "box was told to start its application\n",
     "padload: Bootloader %s gehoert nicht zu den Versionen, die das Programm kennt (-V nennt sie); die "
     "Box startet ihre Anwendung\n"},
    {kVersionTakesTypes, "padload: bootloader %s takes images of type %s; this image has type 0x%02X\n",
     "padload: Bootloader %s nimmt Images vom Typ %s; dieses Image hat Typ 0x%02X\n"},
    {kIdMismatch, "padload: the image's id 0x%08X is that of bootloader %u.%u, the box runs %u.%u (0x%08X); use the "
     "image made for this box%s\n",
     "padload: die ID 0x%08X des Images ist die von Bootloader %u.%u, die Box hat %u.%u (0x%08X); verwenden Sie das "
     "Image fuer diese Box%s\n"},
    {kIdAdvicePatch, ", or -x to send this one with the box's id", " oder -x, um dieses mit der ID der Box zu senden"},
    {kIdAdviceAsItIs, ", or -x to send this one as it is", " oder -x, um dieses unveraendert zu senden"},
    {kIdAdviceNoPatch, " (-x would not give this one the box's id)", " (-x gaebe diesem nicht die ID der Box)"},
    {kFlashStatusAnswer, "padload: %s: the box answered 0x%02X where 0x%02X (%s) was due\n",
     "padload: %s: die Box hat 0x%02X geantwortet, wo 0x%02X (%s) faellig war\n"},
    {kStatusWordsReceived, "data received intact", "Daten fehlerfrei empfangen"},
    {kStatusWordsErased, "flash erased", "Flash geloescht"},
    {kStatusWordsWritten, "image written", "Image geschrieben"},
    {kLoaderVersionUnknown, "padload: %s: the packet loader reports version %u.%u; this tool knows 10.0, 11.0, 11.1 "
     "and 12.0 to 12.3\n",
     "padload: %s: der Paketlader meldet Version %u.%u; das Programm kennt 10.0, 11.0, 11.1 und 12.0 bis 12.3\n"},
    {kQuietLoaderReady, "the packet loader to answer the transfer command", "die Antwort des Paketladers auf das "
     "Uebertragungskommando"},
    {kQuietPacketAnswer, "the packet loader to answer a packet", "die Antwort des Paketladers auf ein Paket"},
    {kTraceOpenFailed, "padload: PADLOAD_TRACE=%s: %s; this run is not traced\n",
     "padload: PADLOAD_TRACE=%s: %s; dieser Lauf wird nicht aufgezeichnet\n"},
    {kTraceIncomplete, "padload: %s: %llu bytes of the trace were not written (the file did not keep up)\n",
     "padload: %s: %llu Bytes der Aufzeichnung wurden nicht geschrieben (die Datei kam nicht nach)\n"},
    {kTraceRefused, "padload: %s: %llu bytes of the trace were not written: %s\n",
     "padload: %s: %llu Bytes der Aufzeichnung wurden nicht geschrieben: %s\n"},
    {kObserverIsImage, "padload: %s=%s is the image being sent, %s: nothing is written to it\n",
     "padload: %s=%s ist das zu sendende Image %s: es wird nichts hineingeschrieben\n"},
    {kObserverIsPort, "padload: %s=%s is the port's device %s: nothing is written to it\n",
     "padload: %s=%s ist das Geraet des Ports %s: es wird nichts darauf geschrieben\n"},
    {kObserverIsTerminal, "padload: %s=%s is a terminal: nothing is written to it\n",
     "padload: %s=%s ist ein Terminal: es wird nichts darauf geschrieben\n"},
};

// Every text sits at the place of its key, and every key has its text.
constexpr bool textsInKeyOrder() {
  // A key without a row, or a row without a key, makes the sizes differ and stops the build.
  if (std::size(kTexts) != kTextCount) return false;
  // Each row's key must equal its index; two swapped rows fail here even when the count is right.
  for (int i = 0; i < kTextCount; ++i)
    if (kTexts[i].key != i) return false;
  return true;
}
// Evaluated at compile time, so indexing kTexts by a Text value in text() and ownText never needs
// a run-time check.
static_assert(textsInKeyOrder(), "kTexts must list one entry per Text key, in the order of the keys");

// Language 1 selects German, and any other value selects English. The setting is read on every
// call, so a language change applies from the next message on.
const char* text(Text t) { return programValues().language == 1 ? kTexts[t].german : kTexts[t].english; }

// The format is chosen by language at run time; a unit test holds both
// languages of every text to the same conversions.
#define PADLOAD_NOTE(t, ...) note(t, formatText(text(t), __VA_ARGS__))

// The lines that do not explain a failure of the run: a notice that it
// waits, a status event destination left out.
constexpr bool explainsFailure(Text t) {
  // Twelve keys are excluded: notices that the run waits, and status, trace or observer
  // destinations that are dropped. Any key not listed counts as explaining a failure, so a new
  // notice must be added here to keep it away from the watcher.
  return t != kWaitingForFile && t != kStatusNotANumber && t != kStatusUnsupported && t != kStatusOpenFailed &&
         t != kTraceOpenFailed && t != kTraceIncomplete && t != kStatusNoReader && t != kStatusEventsLost &&
         t != kTraceRefused && t != kObserverIsImage && t != kObserverIsPort && t != kObserverIsTerminal;
}

// Prints a line; one that explains a failure is also told to whoever
// watches the run.
void note(Text t, const std::string& line) {
  // Every line goes to the error stream, whether or not it is forwarded.
  consoleWrite(Stream::Err, line);
  // Only lines that explain a failure reach watchExplanation; the text passed is the same fully
  // formatted line that was printed.
  if (explainsFailure(t)) watchExplanation(line);
}

// "none", "1 byte, type 0x01", "5 bytes, type 0x01, id 0x00010009".
std::string headerShapeText(const PadHeaderShape& shape) {
  // Size 0 gives the "none" word and size 1 the type-only form. Any other size falls to the
  // default and prints type and id, as the 5-byte form.
  switch (shape.size) {
    case 0:
      return text(kShapeNone);
    case 1:
      // The type is cast to unsigned so the variadic argument matches %02X.
      return formatText(text(kShapeTypeByte), static_cast<unsigned>(shape.type));
    default:
      return formatText(text(kShapeTypeAndId), static_cast<unsigned>(shape.type), shape.id);
  }
}

}  // namespace

// The numeric code is turned into the system's message and printed after the path, with no check
// on the code's kind.
void explainImageUnreadable(const std::string& path, uint32_t code) {
  PADLOAD_NOTE(kFileError, path.c_str(), systemErrorText(code).c_str());
}

void explainImageNotRegularFile(const std::string& path) { PADLOAD_NOTE(kNotRegularFile, path.c_str()); }

void explainImageTooLarge(const std::string& path, uint64_t fileSize, uint64_t limit) {
  // Sizes are cast to unsigned long long to match %llu wherever uint64_t is a different type.
  PADLOAD_NOTE(kTooLarge, path.c_str(), static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(limit));
}

void explainImageEmpty(const std::string& path) { PADLOAD_NOTE(kEmpty, path.c_str()); }

void explainImageEndsInLengthField(const std::string& path, uint64_t fileSize) {
  PADLOAD_NOTE(kEndsInLengthField, path.c_str(), static_cast<unsigned long long>(fileSize));
}

void explainImageTooShort(const std::string& path, uint64_t fileSize) {
  PADLOAD_NOTE(kTooShort, path.c_str(), static_cast<unsigned long long>(fileSize));
}

void explainImageLengthBeyondFile(const std::string& path, uint32_t payloadLength, uint64_t fileSize) {
  // The payload length goes to %u directly and the file size through %llu, so the two widths must
  // not be swapped.
  PADLOAD_NOTE(kLengthBeyondFile, path.c_str(), payloadLength, static_cast<unsigned long long>(fileSize));
}

void explainImageHeaderSize(const std::string& path, uint64_t headerSize) {
  PADLOAD_NOTE(kBadHeaderSize, path.c_str(), static_cast<unsigned long long>(headerSize));
}

void explainImageSumDiffers(const std::string& path, uint32_t storedSum, uint32_t computedSum) {
  // Both sums are printed as eight hex digits, stored first and computed second, matching the
  // format's order.
  PADLOAD_NOTE(kSumDiffers, path.c_str(), storedSum, computedSum);
}

// Nothing is printed unless the code is a system error code. The hint chosen by h.cure is appended
// right after the error text through the second %s; Cure::None leaves it empty, so the line ends
// at the error text.
void explainPortOpenFailure(const PortNaming& naming, const std::string& device, uint32_t code,
                            const PortOpenHint& h) {
  if (!isSystemErrorCode(code)) return;
  std::string hint;
  switch (h.cure) {
    case PortOpenHint::Cure::JoinDialout:
      hint = text(kHintDialout);
      break;
    case PortOpenHint::Cure::AskOwner:
      // The mode is printed with %03o, so permission bits of 0660 appear as "660".
      hint = formatText(text(kHintOwner), h.owner.c_str(), h.group.c_str(), h.mode);
      break;
    case PortOpenHint::Cure::PortBusy:
      hint = text(kHintBusy);
      break;
    case PortOpenHint::Cure::NotSerial:
      hint = text(kHintNotSerial);
      break;
    case PortOpenHint::Cure::NameDevice:
      // When the variable is set, the hint says that the named device is missing and names the
      // variable twice. Otherwise it suggests setting the variable, giving h.adapterExample as a
      // sample device.
      if (naming.variableSet)
        hint = formatText(text(kHintNamedMissing), naming.variable.c_str(), device.c_str(), naming.variable.c_str());
      else
        hint = formatText(text(kHintMissing), naming.variable.c_str(), h.adapterExample.c_str());
      break;
    case PortOpenHint::Cure::None:
      break;
  }
  PADLOAD_NOTE(kPortFailure, device.c_str(), systemErrorText(code).c_str(), hint.c_str());
}

// Maps a wait result code to one line. The specific codes are tested before the generic
// system-code test, so they keep their own wording. A code that matches none of the branches
// prints nothing.
void explainWaitFailure(const std::string& device, uint32_t code) {
  const char* d = device.c_str();
  if (code == ERR_BOX_ERROR) {
    // The box-error text takes no conversions, so it is passed to note as it stands, without
    // formatText.
    note(kBoxReportedError, text(kBoxReportedError));
  } else if (code == kErrorOperationAborted) {
    // An aborted operation is reported as the line being hung up.
    PADLOAD_NOTE(kHungUp, d);
  } else if (code == ERR_TIMEOUT) {
    PADLOAD_NOTE(kNoAnswerInTime, d);
  } else if (code == kErrorCounterTimeout) {
    // The counter timeout is reported as the line not taking written bytes in time.
    PADLOAD_NOTE(kWriteTimedOut, d);
  } else if (code == ERR_RX_FULL) {
    PADLOAD_NOTE(kReceiveBufferFull, d);
  } else if (isSystemErrorCode(code)) {
    PADLOAD_NOTE(kFileError, d, systemErrorText(code).c_str());
  }
}

// Port failure codes are routed to explainWaitFailure. Any other code prints which port the run is
// using.
void explainPortInUse(const std::string& device, uint32_t code) {
  if (isPortFailureCode(code))
    explainWaitFailure(device, code);
  else
    PADLOAD_NOTE(kPortInUse, device.c_str());
}

// Only NotBuilt::Procedure has a line. Any other value prints nothing.
void explainNotInThisBuild(NotBuilt what, const std::string& version) {
  switch (what) {
    case NotBuilt::Procedure:
      PADLOAD_NOTE(kProcedureNotBuilt, version.c_str());
      return;
  }
}

// Prints only for system error codes; other codes are left to the caller to report.
void explainFileError(const std::string& path, uint32_t code) {
  if (isSystemErrorCode(code)) PADLOAD_NOTE(kFileError, path.c_str(), systemErrorText(code).c_str());
}

// This notice is excluded in explainsFailure, so it reaches the console only and is not reported
// as a failure.
void explainWaitingForFile(const std::string& path) { PADLOAD_NOTE(kWaitingForFile, path.c_str()); }

// The system's message for the lock failure is printed in parentheses. The line still goes to the
// watcher, since this key is not excluded.
void explainFileNotLocked(const std::string& path, uint32_t code) {
  PADLOAD_NOTE(kFileNotLocked, path.c_str(), systemErrorText(code).c_str());
}

// last names the argument after which the rest was dropped, and ignored holds the dropped text as
// one string.
void explainIgnoredArguments(const std::string& last, const std::string& ignored) {
  PADLOAD_NOTE(kIgnoredArguments, last.c_str(), ignored.c_str());
}

void explainUnknownSatelliteService(const std::string& name) { PADLOAD_NOTE(kUnknownService, name.c_str()); }

// Returns the format without printing it and without a trailing newline, so the caller decides
// where and how it is written. The pointer refers to static table storage.
const char* interruptedLine() { return text(kInterrupted); }

// The reply byte is cast to unsigned for %02X; the text states 0xFE as the awaited answer.
void explainCommandRefused(const std::string& device, uint8_t reply) {
  PADLOAD_NOTE(kCommandRefused, device.c_str(), static_cast<unsigned>(reply));
}

// The text has no conversions, so it goes to note unformatted.
void explainNotCompressible() { note(kNotCompressible, text(kNotCompressible)); }

void explainNoFlashSignature(const std::string& path) { PADLOAD_NOTE(kNoFlashSignature, path.c_str()); }

// expectedBytes is inserted as given, so the caller supplies its already readable form.
void explainPayloadStart(const std::string& path, const char* expectedBytes) {
  PADLOAD_NOTE(kPayloadStartDiffers, path.c_str(), expectedBytes);
}

// headerSize is printed with %u as the header length in bytes.
void explainImageWithoutId(const std::string& path, unsigned headerSize) {
  PADLOAD_NOTE(kImageWithoutId, path.c_str(), headerSize);
}

// A status destination being dropped does not fail the run, so this line is console-only.
void explainStatusNotANumber(const std::string& value) { PADLOAD_NOTE(kStatusNotANumber, value.c_str()); }

// No conversions, and this line is excluded from the watcher as well.
void explainStatusUnsupported() { note(kStatusUnsupported, text(kStatusUnsupported)); }

// variable names the environment variable and value its setting; they print as variable=value
// followed by the system's message.
void explainStatusOpenFailed(const char* variable, const std::string& value, uint32_t code) {
  PADLOAD_NOTE(kStatusOpenFailed, variable, value.c_str(), systemErrorText(code).c_str());
}

void explainStatusNoReader(const char* variable, const std::string& value) {
  PADLOAD_NOTE(kStatusNoReader, variable, value.c_str());
}

// lost is the count of dropped status events, printed with %u.
void explainStatusEventsLost(const char* variable, const std::string& value, uint32_t lost) {
  PADLOAD_NOTE(kStatusEventsLost, variable, value.c_str(), lost);
}

// The trace failing to open only disables tracing, so this line is excluded from the watcher.
void explainTraceOpenFailed(const std::string& path, uint32_t code) {
  PADLOAD_NOTE(kTraceOpenFailed, path.c_str(), systemErrorText(code).c_str());
}

// A non-zero code means a write was refused and adds the system's message. Zero means the file
// fell behind, with no error text. Both keys are console-only.
void explainTraceIncomplete(const std::string& path, uint64_t lostBytes, uint32_t code) {
  if (code != 0)
    PADLOAD_NOTE(kTraceRefused, path.c_str(), static_cast<unsigned long long>(lostBytes), systemErrorText(code).c_str());
  else
    PADLOAD_NOTE(kTraceIncomplete, path.c_str(), static_cast<unsigned long long>(lostBytes));
}

// Returns true, after printing why, when the observer path is the image, the port's device or a
// terminal. It returns false and prints nothing when the path is anything else, so the caller
// opens it only on false.
bool refuseObserverFile(const char* variable, const std::string& path, const std::string& imagePath,
                        const std::string& portDevice) {
  switch (observerFileIs(path, imagePath, portDevice)) {
    case ObserverFileIs::Other:
      return false;
    case ObserverFileIs::Image:
      PADLOAD_NOTE(kObserverIsImage, variable, path.c_str(), imagePath.c_str());
      return true;
    case ObserverFileIs::PortDevice:
      PADLOAD_NOTE(kObserverIsPort, variable, path.c_str(), portDevice.c_str());
      return true;
    case ObserverFileIs::Terminal:
      PADLOAD_NOTE(kObserverIsTerminal, variable, path.c_str());
      return true;
  }
  // Reached only by an enum value outside the listed cases, which is treated like Other.
  return false;
}

// Sizes are widened to unsigned long long for %llu, file size first and the buffer bound second.
void explainTransferBufferBound(const std::string& path, uint64_t fileSize, uint64_t bound) {
  PADLOAD_NOTE(kTransferBufferBound, path.c_str(), static_cast<unsigned long long>(fileSize),
               static_cast<unsigned long long>(bound));
}

// Builds the phrase comparing the two header shapes without printing it, so it can be embedded in
// another line.
std::string headerShapeCause(const PadHeaderShape& image, const PadHeaderShape& own) {
  return formatText(text(kHeaderShapeCause), headerShapeText(image).c_str(), headerShapeText(own).c_str());
}

// The comparison phrase from headerShapeCause fills the second %s of the first-generation notice.
void noteFirstGenerationHeader(const std::string& path, const PadHeaderShape& image, const PadHeaderShape& own) {
  PADLOAD_NOTE(kFirstGenerationHeader, path.c_str(), headerShapeCause(image, own).c_str());
}

// wantedSize is the expected size of the hyper bootloader file in bytes, printed with %u.
void explainHyperNotProvided(const std::string& version, unsigned wantedSize) {
  PADLOAD_NOTE(kHyperNotProvided, version.c_str(), wantedSize);
}

// source names where the candidate bytes came from; size is its length, widened for %llu.
void explainHyperWrongSize(const std::string& source, uint64_t size, unsigned wantedSize) {
  PADLOAD_NOTE(kHyperWrongSize, source.c_str(), static_cast<unsigned long long>(size), wantedSize);
}

void explainHyperWrongStart(const std::string& source) { PADLOAD_NOTE(kHyperWrongStart, source.c_str()); }

// Both sums are printed as eight hex digits, the one computed from the bytes first.
void explainHyperWrongSum(const std::string& source, uint32_t sum, uint32_t wantedSum) {
  PADLOAD_NOTE(kHyperWrongSum, source.c_str(), sum, wantedSum);
}

// blocks is the number acknowledged before the cancel, widened for %llu.
void explainTransferCancelled(const std::string& device, uint64_t blocks) {
  PADLOAD_NOTE(kTransferCancelled, device.c_str(), static_cast<unsigned long long>(blocks));
}

// Builds the phrase for what is awaited, then prints the quiet-wait line and also returns it to
// the caller. Whole seconds come from truncating division, so 14999 ms prints as 14 s. A null
// boxText prints as an empty pair of quotes.
std::string noteQuietWait(const std::string& device, QuietWaitSubject subject, uint32_t waitedMs, const char* boxText,
                          const std::string& likelyCause) {
  std::string what;
  switch (subject) {
    case QuietWaitSubject::BoxText:
      what = formatText(text(kQuietBoxText), boxText ? boxText : "");
      break;
    case QuietWaitSubject::LineTakesBytes:
      what = text(kQuietLineTakesBytes);
      break;
    case QuietWaitSubject::HyperBootloader:
      what = text(kQuietHyperBootloader);
      break;
    case QuietWaitSubject::XmodemReceiver:
      what = text(kQuietXmodemReceiver);
      break;
    case QuietWaitSubject::BoxReport:
      what = text(kQuietBoxReport);
      break;
    case QuietWaitSubject::LoaderReady:
      what = text(kQuietLoaderReady);
      break;
    case QuietWaitSubject::PacketAnswer:
      what = text(kQuietPacketAnswer);
      break;
  }
  // The key and the format below are chosen by the same test, so note sees the key that matches
  // the printed line. Neither quiet-wait key is excluded, so both reach the watcher.
  const Text key = likelyCause.empty() ? kQuietWait : kQuietWaitLikelyCause;
  const std::string line =
      likelyCause.empty()
          ? formatText(text(kQuietWait), device.c_str(), what.c_str(), waitedMs / 1000)
          : formatText(text(kQuietWaitLikelyCause), device.c_str(), what.c_str(), waitedMs / 1000, likelyCause.c_str());
  note(key, line);
  return line;
}

// STOP and ERROR each get their own line. For ERROR, the box's own words are quoted when present,
// otherwise the generic text is used. Other codes print nothing.
void explainBoxEndedTransfer(uint32_t code, const std::string& boxWords) {
  if (code == ERR_BOX_STOP) {
    note(kBoxStoppedTransfer, text(kBoxStoppedTransfer));
  } else if (code == ERR_BOX_ERROR) {
    if (boxWords.empty())
      note(kBoxReportedError, text(kBoxReportedError));
    else
      PADLOAD_NOTE(kBoxErrorWords, boxWords.c_str());
  }
}

// A negative lastAnswer means no byte came back within the wait. Otherwise the byte is shown, so
// 0x15 prints as "0x15, 0x00 accepts".
void explainPacketGivenUp(const std::string& device, uint32_t packet, uint32_t packets, int tries, int lastAnswer) {
  const std::string answer =
      lastAnswer < 0 ? std::string(text(kPacketNoAnswer)) : formatText(text(kPacketAnswer), static_cast<unsigned>(lastAnswer));
  PADLOAD_NOTE(kPacketGivenUp, device.c_str(), packet, packets, tries, answer.c_str());
}

// The quiet variant lists all six kinds. The normal one lists its two kinds and names the quiet
// program, with the name chosen by the same language test as text().
void explainWrongImageKind(char letter, bool quietVariant) {
  if (quietVariant) {
    PADLOAD_NOTE(kWrongKindQuiet, letter);
  } else {
    PADLOAD_NOTE(kWrongKindNormal, letter, programValues().language == 1 ? "KVRaktualisieren" : "KVRupdate");
  }
}

// The hang-up line is printed first; in satellite mode the menu requirement follows it.
void explainReopenAfterHangUp(const std::string& device, bool satelliteMode) {
  PADLOAD_NOTE(kLineLostBeforeReopen, device.c_str());
  if (satelliteMode) explainSatelliteNeedsMenu();
}

// Written straight to the console rather than through note, so this line is never passed to
// watchExplanation.
void explainSatelliteNeedsMenu() { consoleWrite(Stream::Err, text(kSatelliteNeedsMenu)); }

// The format names the device now found before the first one, so now is passed ahead of first.
void explainOtherDevice(const std::string& device, const std::string& first, const std::string& now) {
  PADLOAD_NOTE(kOtherDevice, device.c_str(), now.c_str(), first.c_str());
}

// The speed line is printed first, then the cause through explainWaitFailure, which adds nothing
// for a code it does not match.
void explainMenuSpeedFailed(const std::string& device, uint32_t baudRate, uint32_t code) {
  PADLOAD_NOTE(kMenuSpeedFailed, device.c_str(), baudRate);
  explainWaitFailure(device, code);
}

// An empty typesTaken means the version is not known at all. Otherwise the accepted types and the
// image's type byte are shown.
void explainUnsupportedVersion(const std::string& version, uint8_t imageType, const std::string& typesTaken) {
  if (typesTaken.empty())
    PADLOAD_NOTE(kVersionUnknown, version.c_str());
  else
    PADLOAD_NOTE(kVersionTakesTypes, version.c_str(), typesTaken.c_str(), static_cast<unsigned>(imageType));
}

// Each 32-bit code is split into a high and a low 16-bit half for the version, so 0x00010009
// prints as 1.9. Any advice other than the two named values selects the no-patch words.
void explainIdMismatch(uint32_t imageId, uint32_t boxCode, IdAdvice advice) {
  const Text words = advice == IdAdvice::PatchGivesBoxId ? kIdAdvicePatch
                     : advice == IdAdvice::SendAsItIs    ? kIdAdviceAsItIs
                                                         : kIdAdviceNoPatch;
  PADLOAD_NOTE(kIdMismatch, imageId, imageId >> 16, imageId & 0xFFFF, boxCode >> 16, boxCode & 0xFFFF, boxCode,
               text(words));
}

// Any step other than Received or Erased selects the "written" words. The answer and due bytes are
// widened for %02X.
void explainFlashStatus(const std::string& device, FlashStatusStep step, uint8_t answer, uint8_t due) {
  const Text words = step == FlashStatusStep::Received ? kStatusWordsReceived
                     : step == FlashStatusStep::Erased ? kStatusWordsErased
                                                       : kStatusWordsWritten;
  PADLOAD_NOTE(kFlashStatusAnswer, device.c_str(), static_cast<unsigned>(answer), static_cast<unsigned>(due),
               text(words));
}

// The code splits like the ids, with the high 16 bits before the low, so 0x000C0002 prints as
// 12.2.
void explainUnknownLoaderVersion(const std::string& device, uint32_t versionCode) {
  PADLOAD_NOTE(kLoaderVersionUnknown, device.c_str(), versionCode >> 16, versionCode & 0xFFFF);
}

// Equals the number of rows, as guaranteed by the static_assert.
int ownTextCount() { return kTextCount; }
// Takes the language as an argument instead of reading the setting, so a caller can fetch both
// languages of any row. An index outside 0 to kTextCount-1 yields an empty string, and language 1
// selects German.
const char* ownText(int language, int index) {
  if (index < 0 || index >= kTextCount) return "";
  return language == 1 ? kTexts[index].german : kTexts[index].english;
}

}  // namespace padload
