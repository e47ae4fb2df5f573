#include "messages/notes.h"

#include "messages/program_values.h"
#include "platform/console.h"
#include "platform/error_codes.h"

#include <iterator>

namespace padload {

namespace {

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
  kTextCount
};

constexpr OwnText kTexts[] = {
    {kFileError, "padload: %s: %s\n", "padload: %s: %s\n"},
    {kNotRegularFile, "padload: %s: not a regular file\n", "padload: %s: keine gewoehnliche Datei\n"},
    {kTooLarge, "padload: %s: the file has %llu bytes, more than the %llu bytes any transfer procedure can send\n",
     "padload: %s: die Datei hat %llu Bytes, mehr als die %llu Bytes, die ein Uebertragungsverfahren senden kann\n"},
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
    {kHintMissing, " (set PADLOAD_COM%d to the device of your adapter, such as %s)",
     " (setzen Sie PADLOAD_COM%d auf das Geraet Ihres Adapters, etwa %s)"},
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
};

// Every text sits at the place of its key, and every key has its text.
constexpr bool textsInKeyOrder() {
  if (std::size(kTexts) != kTextCount) return false;
  for (int i = 0; i < kTextCount; ++i)
    if (kTexts[i].key != i) return false;
  return true;
}
static_assert(textsInKeyOrder(), "kTexts must list one entry per Text key, in the order of the keys");

const char* text(Text t) { return programValues().language == 1 ? kTexts[t].german : kTexts[t].english; }

// The format is chosen by language at run time; a unit test holds both
// languages of every text to the same conversions.
#define PADLOAD_NOTE(t, ...) consoleWrite(Stream::Err, formatText(text(t), __VA_ARGS__))

}  // namespace

void explainImageUnreadable(const std::string& path, uint32_t code) {
  PADLOAD_NOTE(kFileError, path.c_str(), systemErrorText(code).c_str());
}

void explainImageNotRegularFile(const std::string& path) { PADLOAD_NOTE(kNotRegularFile, path.c_str()); }

void explainImageTooLarge(const std::string& path, uint64_t fileSize, uint64_t limit) {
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
  PADLOAD_NOTE(kLengthBeyondFile, path.c_str(), payloadLength, static_cast<unsigned long long>(fileSize));
}

void explainImageHeaderSize(const std::string& path, uint64_t headerSize) {
  PADLOAD_NOTE(kBadHeaderSize, path.c_str(), static_cast<unsigned long long>(headerSize));
}

void explainImageSumDiffers(const std::string& path, uint32_t storedSum, uint32_t computedSum) {
  PADLOAD_NOTE(kSumDiffers, path.c_str(), storedSum, computedSum);
}

void explainPortOpenFailure(int portNumber, const std::string& device, uint32_t code, const DeviceAccess& access) {
  if (!isSystemErrorCode(code)) return;
  std::string hint;
  switch (classifyPortOpenError(code)) {
    case PortOpenRefusal::NoPermission:
      if (access.dialoutGroup)
        hint = text(kHintDialout);
      else if (access.known)
        hint = formatText(text(kHintOwner), access.owner.c_str(), access.group.c_str(), access.mode);
      break;
    case PortOpenRefusal::Busy:
      hint = text(kHintBusy);
      break;
    case PortOpenRefusal::NotSerial:
      hint = text(kHintNotSerial);
      break;
    case PortOpenRefusal::Missing:
      hint = formatText(text(kHintMissing), portNumber, adapterDeviceExample());
      break;
    case PortOpenRefusal::Other:
      break;
  }
  PADLOAD_NOTE(kPortFailure, device.c_str(), systemErrorText(code).c_str(), hint.c_str());
}

void explainWaitFailure(const std::string& device, uint32_t code) {
  const char* d = device.c_str();
  if (code == ERR_BOX_ERROR) {
    consoleWrite(Stream::Err, text(kBoxReportedError));
  } else if (code == kErrorOperationAborted) {
    PADLOAD_NOTE(kHungUp, d);
  } else if (code == ERR_TIMEOUT) {
    PADLOAD_NOTE(kNoAnswerInTime, d);
  } else if (code == kErrorCounterTimeout) {
    PADLOAD_NOTE(kWriteTimedOut, d);
  } else if (code == ERR_RX_FULL) {
    PADLOAD_NOTE(kReceiveBufferFull, d);
  } else if (isSystemErrorCode(code)) {
    PADLOAD_NOTE(kFileError, d, systemErrorText(code).c_str());
  }
}

void explainPortInUse(const std::string& device, uint32_t code) {
  if (isPortFailureCode(code))
    explainWaitFailure(device, code);
  else
    PADLOAD_NOTE(kPortInUse, device.c_str());
}

void explainNotInThisBuild(NotBuilt what, const std::string& version) {
  switch (what) {
    case NotBuilt::Procedure:
      PADLOAD_NOTE(kProcedureNotBuilt, version.c_str());
      return;
  }
}

void explainFileError(const std::string& path, uint32_t code) {
  if (isSystemErrorCode(code)) PADLOAD_NOTE(kFileError, path.c_str(), systemErrorText(code).c_str());
}

void explainWaitingForFile(const std::string& path) { PADLOAD_NOTE(kWaitingForFile, path.c_str()); }

void explainUnknownSatelliteService(const std::string& name) { PADLOAD_NOTE(kUnknownService, name.c_str()); }

const char* interruptedLine() { return text(kInterrupted); }

void explainCommandRefused(const std::string& device, uint8_t reply) {
  PADLOAD_NOTE(kCommandRefused, device.c_str(), static_cast<unsigned>(reply));
}

void explainNotCompressible() { consoleWrite(Stream::Err, text(kNotCompressible)); }

void explainNoFlashSignature(const std::string& path) { PADLOAD_NOTE(kNoFlashSignature, path.c_str()); }

void explainPayloadStart(const std::string& path, const char* expectedBytes) {
  PADLOAD_NOTE(kPayloadStartDiffers, path.c_str(), expectedBytes);
}

void explainImageWithoutId(const std::string& path, unsigned headerSize) {
  PADLOAD_NOTE(kImageWithoutId, path.c_str(), headerSize);
}

int ownTextCount() { return kTextCount; }
const char* ownText(int language, int index) {
  if (index < 0 || index >= kTextCount) return "";
  return language == 1 ? kTexts[index].german : kTexts[index].english;
}

}  // namespace padload
