/*
 * Routes every console read and write through one replaceable sink; the default sink uses C stdio,
 * flushing both streams around each write, and a printf-style formatter measures its output before
 * filling a string.
 */
#include "platform/console/console.h"
#include "platform/console/system_console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace padload {

namespace {

class StdioSink final : public ConsoleSink {
public:
  void write(Stream stream, std::string_view text) override {
    // Flush the other stream first so the two never overtake each other.
    FILE* to = stream == Stream::Out ? stdout : stderr;
    FILE* other = stream == Stream::Out ? stderr : stdout;
    std::fflush(other);
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
  }

  bool readLine(std::string& line) override {
    line.clear();
    int c;
    while ((c = std::getchar()) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    // Text after the last line end still counts as a line; only an end of input with nothing read
    // returns false.
    return !line.empty();
  }

  int readChar() override {
    const int c = std::getchar();
    return c == EOF ? -1 : c;
  }

  void beep() override {
    // Both streams are flushed first so that text printed before the bell is on screen when it
    // sounds.
    std::fflush(stdout);
    std::fflush(stderr);
    systemBeep();
  }
};

StdioSink gStdioSink;
ConsoleSink* gSink = &gStdioSink;

}  // namespace

void consoleWrite(Stream stream, std::string_view text) { gSink->write(stream, text); }

namespace {

std::string vformatText(const char* format, va_list args) {
  va_list copy;
  // The measuring call consumes its va_list, so it gets a copy and the original stays usable for
  // the real formatting.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error (negative) or an empty result gives an empty string, for which consolePrintf
  // writes nothing.
  if (needed <= 0) return {};
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(needed));
}

}  // namespace

void consolePrintf(Stream stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformatText(format, args);
  va_end(args);
  if (!text.empty()) gSink->write(stream, text);
}

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformatText(format, args);
  va_end(args);
  return text;
}

bool consoleReadLine(std::string& line) { return gSink->readLine(line); }
int consoleReadChar() { return gSink->readChar(); }
void consoleBeep() { gSink->beep(); }
void setConsoleSink(ConsoleSink* sink) { gSink = sink ? sink : &gStdioSink; }

}  // namespace padload
