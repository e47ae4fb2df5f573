#pragma once
#include <cstdint>

#include "platform/console/console.h"

namespace padload {

inline constexpr int kMessageCount = 56;

// Every bilingual operator text by name; the value is its catalogue number.
enum class Msg : int {
  InvalidPort = 0,
  InvalidOption = 1,
  CheckingFile = 2,
  CheckFailed = 3,
  CheckOk = 4,
  PortInitFailed = 5,
  SlowKeywordInitFailed = 6,
  CannotConnect = 7,
  WriteFileError = 8,
  SlowKeywordReinitFailed = 9,
  Done = 10,
  ProgrammingFlash = 11,
  StartDownload = 12,
  WaitForError = 13,
  FlashIdsDontMatch = 14,
  BoxError = 15,
  TransferErrors = 16,
  BoxDoesNotRespond = 17,
  FatalError = 18,
  ErasingFlash = 19,
  DownloadHyperBootloader = 20,
  BootloaderVersion = 21,
  PleaseBePatient = 22,
  CompressingFile = 23,
  CannotCreateHyperFile = 24,
  TimeOut = 25,
  AccessFailed = 26,
  VersionNotSupported = 27,
  ErrorConnecting = 28,
  ErrorReadingFile = 29,
  ErrorAccessingBootloader = 30,
  ErrorGettingVersion = 31,
  WrongHardwareIds = 32,
  ErrorUpdatingImage = 33,
  UnsupportedSoftwareId = 34,
  BootloaderAccessed = 35,
  InvalidFlashApplication = 36,
  InvalidFactorySettings = 37,
  WrongImageParameter = 38,
  SendingFlashImage = 39,
  SendingFactorySettings = 40,
  ErasingFlashWait = 41,
  ErrorErasingFlash = 42,
  ErrorWritingImage = 43,
  Ready = 44,
  FlashingImageWait = 45,
  DownloadFinished = 46,
  Transferred = 47,
  MessageFromBox = 48,
  FileTooLong = 49,
  SupportedVersions = 50,
  ParallelPortImage = 51,
  BadSyntax = 52,
  StillTryingToConnect = 53,
  StillTryingToSend = 54,
  TryingToCorrect = 55,
};

// Catalogue text in the current language.
const char* message(Msg msg);
// Catalogue text by number (0..55) in a given language (0 English,
// 1 German); "" outside the catalogue.
const char* messageIn(int language, int number);

// The print forms. Each prints the catalogue text followed by what its
// name says; the compiler checks every argument.
void printText(Stream stream, Msg msg);                        // "%s"
void printLine(Stream stream, Msg msg);                        // "%s\n"
void printLineGap(Stream stream, Msg msg);                     // "%s\n\n"
void printNumber(Stream stream, Msg msg, int number);          // "%s %i\n"
void printNumberGap(Stream stream, Msg msg, int number);       // "%s %i\n\n"
void printCode(Stream stream, Msg msg, int code);              // "%s %i)\n"
void printVersion(Stream stream, Msg msg, int major, int minor);  // "%s %i.%i\n"
void printArgument(Stream stream, Msg msg, const char* argument);  // "%s %s\n\n"
// The operator's argument first, then a blank and the text: "%s %s \n\n".
void printArgumentFirst(Stream stream, Msg msg, const char* argument);
// Two ids as eight hexadecimal figures: "%s (0x%8.8x != 0x%8.8x)\n".
void printIdMismatch(Stream stream, Msg msg, uint32_t imageId, uint32_t boxCode);
void printEnterPrompt(Stream stream, Msg msg);                 // "%s -> ENTER\n"
// A count in parentheses: "%s (%i)\n".
void printInParentheses(Stream stream, Msg msg, int count);
// A share in percent before the text: "%4i %% %s       ".
void printPercent(Stream stream, Msg msg, int percent);
// The packet loader's forms.
void printSizeLimit(Stream stream, Msg msg, int size, int maximum);  // "%s=%i, max=%i)\n"
void printByte(Stream stream, Msg msg, uint8_t byte);               // "%s: %02x\n"
void printHexId(Stream stream, Msg msg, uint32_t id);               // "%s (0x%8.8x)\n"
void printHexCode(Stream stream, Msg msg, unsigned long code);      // "%s %lx\n"

// The picture banners.
void printOkBanner(int portNumber);
void printErrorBanner();

}  // namespace padload
