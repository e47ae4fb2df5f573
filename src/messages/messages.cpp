/*
 * Maps each Msg to its English or German catalogue text, following the program's language setting.
 * The print functions build the text with formatText in a fixed format and hand it to one shared
 * step. That step writes the text to the console and, for messages listed as failures, also passes
 * the number and the printed text to watchFailureMessage. The two picture banners are written
 * straight to the console and never reach that step.
 */
#include "messages/messages.h"

#include <string_view>

#include "common/run_watch.h"
#include "messages/program_values.h"

namespace padload {

namespace {

// All bilingual operator texts: the English half first, then the German half
// in the same order. Trailing blanks and embedded line ends belong to the
// texts, since the print forms rely on them. Messages 28 and 30 are unused
// but keep their places so the numbers stay stable.
constexpr const char* kCatalogue[2 * kMessageCount] = {
    // English
    "Invalid Port:",  // 0
    "is an invalid option",  // 1
    "Checking file ...",  // 2
    " failed. Abort!",  // 3
    " OK",  // 4
    "Inititialization of COM-port failed (Error: ",  // 5
    "Inititialization of COM-port to send slow keyword failed (Error: ",  // 6
    "Cannot connect to bootloader over COM-port ",  // 7
    "WriteFile error ",  // 8
    "ReInititialization of COM-port to send slow keyword failed (Error: ",  // 9
    "Done!                   ",  // 10
    "Programming the flash memory...",  // 11
    "Start download ...",  // 12
    "WaitFor error ",  // 13
    "Flash's manufacturer and/or device ids dont match!",  // 14
    "Error ",  // 15
    "Error(s) during erasing, programming or transfering. Abort!",  // 16
    "Fatal error, settop box does not respond. Abort!",  // 17
    "Fatal error ",  // 18
    "Erasing flash memory ",  // 19
    "Download hyper bootloader...",  // 20
    "Access to bootloader version: ",  // 21
    "Please be patient and wait for update to be finished (about 15min)\n",  // 22
    "Compressing file ...",  // 23
    "Cannot create hyper bootloader file, try to restart!",  // 24
    "Time out ",  // 25
    "Access to bootloader failed ",  // 26
    "Bootloader version not supported: ",  // 27
    "error connecting...",  // 28
    "error opening and reading file",  // 29
    "error accessing bootloader",  // 30
    "error getting bootloader version",  // 31
    "error -> wrong hardware IDs ",  // 32
    "error updating image",  // 33
    "unsupported software id -> exit",  // 34
    "bootloader accessed, check version",  // 35
    "invalid flash application",  // 36
    "invalid factory settings",  // 37
    "Error, wrong image parameter",  // 38
    "sending flashimage",  // 39
    "sending factory settings",  // 40
    " no errors\nerasing flash, please wait... ",  // 41
    "Error erasing flash -> exit",  // 42
    "Error writing image -> exit",  // 43
    "ready.",  // 44
    "no errors\nflashing image, please wait... ",  // 45
    "Download successfully finished. (com port:",  // 46
    "transfered",  // 47
    "Message from the box: ",  // 48
    "Filelength exceeds maximum length (compressed size",  // 49
    "This program supports the following bootloader versions: ",  // 50
    "This PAD-file must be transmitted via the parallel port ",  // 51
    "Bad Syntax of parameter: ",  // 52
    "Cannot connect to loader over COM-port, still trying. ",  // 53
    "Cannot send data to box, still trying.",  // 54
    "Problem while downloading data, trying to correct:",  // 55
    // German
    "Falsche serielle Schnittstelle ausgewaehlt:",  // 0
    "ist ein ungueltiger Parameter",  // 1
    "Datei pruefen ...",  // 2
    " fehlerhaft. Programmende!",  // 3
    " OK",  // 4
    "Initialisierung der seriellen Schnittstelle fehlgeschlagen (Fehler: ",  // 5
    "Initialisierung der seriellen Schnittstelle (langsam) fehlgeschlagen (Fehler: ",  // 6
    "Keine Verbindung ueber die serielle Schnittstelle zur Box ",  // 7
    "Fehler in Funktion WriteFile() ",  // 8
    "Initialisierung der seriellen Schnittstelle (schnell) fehlgeschlagen (Fehler: ",  // 9
    "Fertig!                 ",  // 10
    "Flash programmieren ...",  // 11
    "Uebertragung starten ...",  // 12
    "Fehler in Funktion WaitFor() ",  // 13
    "Flash Hersteller und/oder Flash ID stimmen nicht ueberein",  // 14
    "Fehler ",  // 15
    "Fehler waehrend Loeschvorgang, Programmierung oder Transfer. Ende !",  // 16
    "Schwerer Fehler, Box antwortet nicht. Ende !",  // 17
    "Schwerer Fehler ",  // 18
    "Flash loeschen ",  // 19
    "Hyper Bootloader uebertragen ",  // 20
    "Zugriff auf Bootloader Version: ",  // 21
    "Bitte warten Sie auf das Ende des Aktualisierungsvorganges (ca. 15min)",  // 22
    "Datei wird komprimiert ... ",  // 23
    "Hyper Bootloader kann nicht erzeugt werden, Box wird erneut gestartet ",  // 24
    "Zeitueberschreitung ",  // 25
    "Kein Zugriff auf Bootloader ",  // 26
    "Bootloader Version wird nicht unterstuetzt: ",  // 27
    "Fehler beim Verbindungsaufbau ...",  // 28
    "Fehler beim Oeffnen (Lesen) des Files",  // 29
    "Fehler: Bootloader reagiert nicht",  // 30
    "Fehler: Konnte Bootloader Version nicht ermitteln",  // 31
    "Fehler: Falsche Hardware Version ",  // 32
    "Fehler beim Updaten der Software",  // 33
    "Fehler: Falsche Software ID ",  // 34
    "Bootloader gefunden, pruefe Version",  // 35
    "Fehler: Falsche oder fehlerhafte Software.",  // 36
    "Fehler: Werkseinstellung wurde nicht akzeptiert.",  // 37
    "Fehler: Unzulaessiger Parameter",  // 38
    "Sende Software zur STB",  // 39
    "Sende neue Werkseinstellung zur STB",  // 40
    "kein Fehler\nloesche Flash, bitte warten... ",  // 41
    "Fehler beim Loeschen des Flashs -> exit",  // 42
    "Fehler beim Schreiben der Daten -> exit",  // 43
    "Fertig!",  // 44
    "kein Fehler\nschreibe Daten, bitte warten... ",  // 45
    "Uebertragung erfolgreich beendet (Schnittstelle: ",  // 46
    "uebertragen",  // 47
    "Nachricht aus der Box ",  // 48
    "Das zu uebertragende File ist zu gross (komprimierte Groesse=",  // 49
    "Diese Programm unterstuetzt die folgenden Bootloader Versionen: ",  // 50
    "Das PAD-File ist fuer die Uebertragung im parallelen Modus formatiert ",  // 51
    "Die Syntax des Parameters ist falsch: ",  // 52
    "Keine Verbindung ueber die serielle Schnittstelle zur Box. Es folgen weitere Versuche. ",  // 53
    "Es koennen keine Daten mehr zu Box geschickt werden. Es folgen weitere Versuche. ",  // 54
    "Problem bei der Aktualisierung, Versuche Korrektur: ",  // 55
};

// Five lines joined in this order by printOkBanner: the first opens with a line end and the last
// closes with a blank line.
constexpr const char* kOkPicture[5] = {
    "\n\t\t OOO   K   K  !!!\n",
    "\t\tO   O  K  K   !!!\n",
    "\t\tO   O  K K     !\n",
    "\t\tO   O  K  K     \n",
    "\t\t OOO   K   K   *\n\n",
};

// One string written as it is; printErrorBanner does not pass it through put, so it is never
// reported as a failure message.
constexpr const char* kErrorPicture =
    "\n"
    "\t\tEEEEE RRRR  RRRR   OOO   RRRR   !!! \n"
    "\t\tE     R   R R   R O   O  R   R  !!! \n"
    "\t\tEEEE  RRRR  RRRR  O   O  RRRR    !  \n"
    "\t\tE     R  R  R R   O   O  R R        \n"
    "\t\tEEEEE R   R R  R   OOO   R  R    *  \n"
    "\n";

// The messages that report a failure (a step that failed, a refused
// argument): status events name the first one a box printed. Progress,
// prompts and notices that the tool keeps trying are not among them.
constexpr Msg kFailureMessages[] = {
    Msg::InvalidPort,          Msg::InvalidOption,          Msg::CheckFailed,
    Msg::PortInitFailed,       Msg::SlowKeywordInitFailed,  Msg::CannotConnect,
    Msg::WriteFileError,       Msg::SlowKeywordReinitFailed, Msg::WaitForError,
    Msg::FlashIdsDontMatch,    Msg::BoxError,               Msg::TransferErrors,
    Msg::BoxDoesNotRespond,    Msg::FatalError,             Msg::CannotCreateHyperFile,
    Msg::TimeOut,              Msg::AccessFailed,           Msg::VersionNotSupported,
    Msg::ErrorConnecting,      Msg::ErrorReadingFile,       Msg::ErrorAccessingBootloader,
    Msg::ErrorGettingVersion,  Msg::WrongHardwareIds,       Msg::UnsupportedSoftwareId,
    Msg::InvalidFlashApplication, Msg::InvalidFactorySettings, Msg::WrongImageParameter,
    Msg::ErrorErasingFlash,    Msg::ErrorWritingImage,      Msg::FileTooLong,
    Msg::ParallelPortImage,    Msg::BadSyntax,              Msg::ErrorUpdatingImage,
};

// Linear scan of kFailureMessages; for example, Msg::TimeOut (25) is listed and reported, while
// Msg::StillTryingToConnect (53) is not.
bool reportsFailure(Msg msg) {
  for (const Msg m : kFailureMessages)
    if (m == msg) return true;
  return false;
}

// Prints a message in its form; a failure is also told to whoever watches
// the run.
void put(Stream stream, Msg msg, const std::string& text) {
  // The text is written before it is reported, and the watcher receives exactly the formatted
  // text, line ends included.
  consoleWrite(stream, text);
  if (reportsFailure(msg)) watchFailureMessage(static_cast<int>(msg), text);
}

}  // namespace

// Any number outside 0..55 yields an empty string instead of reading past the table; any language
// other than 1 falls back to English.
const char* messageIn(int language, int number) {
  if (number < 0 || number >= kMessageCount) return "";
  // German starts kMessageCount entries in: language 1 and number 4 give index 60, the German "
  // OK".
  return kCatalogue[(language == 1 ? kMessageCount : 0) + number];
}

// The language is read from programValues() on every call, so a change to it applies to the next
// print.
const char* message(Msg msg) { return messageIn(programValues().language, static_cast<int>(msg)); }

// The catalogue text always travels as an argument of "%s", so a percent
// sign inside it prints as it is.
void printText(Stream stream, Msg msg) { put(stream, msg, message(msg)); }
// Each print form below follows the same path: the catalogue text is passed as the first "%s"
// argument, the result is formatted, and then put writes and possibly reports it.
void printLine(Stream stream, Msg msg) { put(stream, msg, formatText("%s\n", message(msg))); }
void printLineGap(Stream stream, Msg msg) { put(stream, msg, formatText("%s\n\n", message(msg))); }
// A number 3 prints as the text, a blank, "3" and a line end.
void printNumber(Stream stream, Msg msg, int number) { put(stream, msg, formatText("%s %i\n", message(msg), number)); }
void printNumberGap(Stream stream, Msg msg, int number) { put(stream, msg, formatText("%s %i\n\n", message(msg), number)); }
// The closing parenthesis completes the "(Error: " that texts 5, 6 and 9 end with; code 2 after
// text 5 gives "...(Error:  2)" with two blanks, one from the text and one from the format.
void printCode(Stream stream, Msg msg, int code) { put(stream, msg, formatText("%s %i)\n", message(msg), code)); }
// Major 12 and minor 1 print as "12.1" after the text and a blank.
void printVersion(Stream stream, Msg msg, int major, int minor) {
  put(stream, msg, formatText("%s %i.%i\n", message(msg), major, minor));
}
void printArgument(Stream stream, Msg msg, const char* argument) {
  put(stream, msg, formatText("%s %s\n\n", message(msg), argument));
}
// Reverses the order: for argument "-x" and message 1 the line reads "-x is an invalid option "
// followed by an empty line.
void printArgumentFirst(Stream stream, Msg msg, const char* argument) {
  put(stream, msg, formatText("%s %s \n\n", argument, message(msg)));
}
// "%8.8x" pads each id with zeros to eight lowercase hexadecimal figures: 0xB0001 prints as
// 0x000b0001.
void printIdMismatch(Stream stream, Msg msg, uint32_t imageId, uint32_t boxCode) {
  put(stream, msg, formatText("%s (0x%8.8x != 0x%8.8x)\n", message(msg), imageId, boxCode));
}
// Ends with an ENTER hint, so the text is followed by " -> ENTER" and a line end.
void printEnterPrompt(Stream stream, Msg msg) { put(stream, msg, formatText("%s -> ENTER\n", message(msg))); }
void printInParentheses(Stream stream, Msg msg, int count) {
  put(stream, msg, formatText("%s (%i)\n", message(msg), count));
}
// "%4i" right-aligns the share in four places, "%%" prints a single percent sign, and the trailing
// blanks without a line end leave the cursor on the same line.
void printPercent(Stream stream, Msg msg, int percent) {
  put(stream, msg, formatText("%4i %% %s       ", percent, message(msg)));
}

// Text 49 ends in "(compressed size", which this form completes: size 300000 and maximum 200000
// give "...(compressed size=300000, max=200000)".
void printSizeLimit(Stream stream, Msg msg, int size, int maximum) {
  put(stream, msg, formatText("%s=%i, max=%i)\n", message(msg), size, maximum));
}
// "%02x" prints the byte as two lowercase figures after a colon, so status 5 prints as "05".
void printByte(Stream stream, Msg msg, uint8_t byte) { put(stream, msg, formatText("%s: %02x\n", message(msg), byte)); }
// The same eight-figure padding as printIdMismatch, used for a single id.
void printHexId(Stream stream, Msg msg, uint32_t id) { put(stream, msg, formatText("%s (0x%8.8x)\n", message(msg), id)); }
// "%lx" prints the code in hexadecimal with neither padding nor a 0x prefix.
void printHexCode(Stream stream, Msg msg, unsigned long code) {
  put(stream, msg, formatText("%s %lx\n", message(msg), code));
}

// The five picture lines come first, then text 46 and the port number; the ")" closes the "(com
// port:" that the English text opens, so port 3 ends in "(com port: 3)". This text bypasses put,
// so the watcher does not receive it.
void printOkBanner(int portNumber) {
  consolePrintf(Stream::Out, "%s%s%s%s%s%s %i)\n\n", kOkPicture[0], kOkPicture[1], kOkPicture[2], kOkPicture[3],
            kOkPicture[4], message(Msg::DownloadFinished), portNumber);
}

// Written as it is with no catalogue text, so it is the same in both languages.
void printErrorBanner() { consoleWrite(Stream::Out, kErrorPicture); }

}  // namespace padload
