#pragma once
#include "platform/console.h"

namespace padload {

inline constexpr int kMessageCount = 56;

// Catalogue text of message `number` (0..55) in the current language.
const char* message(int number);
// Catalogue text in a given language (0 English, 1 German).
const char* messageIn(int language, int number);

// Prints a catalogue text with a printf-style form: the text takes the place
// of the form's first "%s", the remaining arguments fill the rest.
// Example: printMessage(Stream::Err, "%s %i)\n", 5, code).
void printMessage(Stream stream, const char* form, int number, ...);

// The picture banners.
void printOkBanner(int portNumber);
void printErrorBanner();

}  // namespace padload
