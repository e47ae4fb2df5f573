#pragma once
#include <string>
#include <string_view>

// The formats are C99's on every system (the Windows build prints through
// the mingw-w64 runtime's own printf, not the system's). GCC names that
// "gnu_printf"; clang knows only "printf", which means the same there.
#if defined(__clang__)
#define PADLOAD_PRINTF(formatAt, argsAt) __attribute__((format(printf, formatAt, argsAt)))
#else
#define PADLOAD_PRINTF(formatAt, argsAt) __attribute__((format(gnu_printf, formatAt, argsAt)))
#endif

namespace padload {

enum class Stream { Out, Err };

// Every print reaches the terminal at once and in call order across both
// streams (each write is flushed).
void consoleWrite(Stream stream, std::string_view text);
void consolePrintf(Stream stream, const char* format, ...) PADLOAD_PRINTF(2, 3);
// printf into a string.
std::string formatText(const char* format, ...) PADLOAD_PRINTF(1, 2);

// Reads one line from the operator (without its line end). False at end of input.
bool consoleReadLine(std::string& line);
// Reads one character from the operator; -1 at end of input.
int consoleReadChar();
// The terminal bell.
void consoleBeep();

// Where console text goes. The system sink writes to stdout/stderr and reads
// stdin; tests install a sink that records the text and scripts the answers.
class ConsoleSink {
public:
  virtual ~ConsoleSink() = default;
  virtual void write(Stream stream, std::string_view text) = 0;
  virtual bool readLine(std::string& line) = 0;
  virtual int readChar() = 0;
  virtual void beep() = 0;
};

// Installs a sink (nullptr restores the system one). For tests.
void setConsoleSink(ConsoleSink* sink);

}  // namespace padload
