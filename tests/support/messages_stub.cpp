// Temporary stand-in for the message catalogue so the serial tests link
// before the catalogue lands. Only the texts these tests need are real.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/messages.h"

namespace padload {

const char* messageIn(int /*language*/, int number) {
  if (number == 54) return "Cannot send data to box, still trying.";
  return "";
}

const char* message(int number) { return messageIn(0, number); }

void printMessage(Stream stream, const char* form, int number, ...) {
  std::string text(form);
  const auto at = text.find("%s");
  std::string rest;
  if (at != std::string::npos) {
    rest = text.substr(at + 2);
    text = text.substr(0, at) + message(number);
  }
  va_list args;
  va_start(args, number);
  char tail[512];
  std::vsnprintf(tail, sizeof tail, rest.c_str(), args);
  va_end(args);
  consoleWrite(stream, text + tail);
}

}  // namespace padload

// The serial backend is not here yet either; the fake devices install their
// opener through this.
#include "platform/serial_port.h"
namespace padload {
void setSerialDeviceOpener(SerialDeviceOpener) {}
}  // namespace padload
