/*
 * Checks the message catalogue and the printing built on it. Each catalogue text is checked in
 * both languages against a golden table, each print helper's whole output is checked on its one
 * stream, and the two ASCII banners are checked. The language is chosen by writing
 * programValues().language before the call, because message() and the print helpers read it from
 * there. Every test puts back a default ProgramValues at its end, so later tests start in language
 * 0. Output is taken through test::ConsoleCapture, and its out, err and all strings are compared
 * byte for byte.
 */
#include "messages/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "messages/program_values.h"
#include "support/console_capture.h"

namespace padload {
namespace {

// messages.tsv: "number<TAB>language<TAB>text", one line per catalogue entry,
// with the texts' own line ends written as \n.
TEST(MessageCatalogue, EveryNumberInBothLanguagesMatchesTheGoldenTexts) {
  // PADLOAD_SOURCE_DIR is joined to the path by string-literal concatenation, so the fixture is
  // read from the source tree whatever the working directory is.
  std::ifstream file(PADLOAD_SOURCE_DIR "/tests/fixtures/cli/messages.tsv");
  ASSERT_TRUE(file) << "fixture missing";
  int entries = 0;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string number, language, text;
    std::getline(fields, number, '\t');
    std::getline(fields, language, '\t');
    std::getline(fields, text);
    // Turns each two-character escape back into a real line end. The next search starts one past
    // the inserted character, so the file's "a\nb" becomes a, line end, b, and a text with no
    // escape is left as it is.
    for (auto at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
      text.replace(at, 2, "\n");
    const int n = std::stoi(number);
    const int lang = std::stoi(language);

    // Both lookups are held to the same text: messageIn takes the language as an argument, while
    // message takes it from programValues(), which is why the language is set between the two
    // checks.
    EXPECT_EQ(messageIn(lang, n), text) << "message " << n << " language " << lang;
    programValues().language = lang;
    EXPECT_EQ(message(static_cast<Msg>(n)), text) << "message " << n << " language " << lang;
    ++entries;
  }
  // Puts back the default values, language 0 included, for the tests that follow.
  programValues() = ProgramValues{};
  // One line per number and language, so a missing or repeated line in the fixture changes this
  // count.
  EXPECT_EQ(entries, 2 * kMessageCount);
}

// One print helper call: the language it runs in, the stream it alone may use, and that stream's
// whole expected output.
struct FormCase {
  const char* name;
  int language;
  Stream stream;
  std::function<void()> print;
  std::string expected;
};

TEST(PrintMessage, EachFormPrintsTheTextWithItsArguments) {
  const FormCase cases[] = {
      {"error code after a text ending in a blank", 0, Stream::Err,
       [] { printCode(Stream::Err, Msg::PortInitFailed, 2); },
       "Inititialization of COM-port failed (Error:  2)\n"},
      {"English 22 carries its own line end", 0, Stream::Out,
       [] { printLine(Stream::Out, Msg::PleaseBePatient); },
       "Please be patient and wait for update to be finished (about 15min)\n\n"},
      {"German 22 does not", 1, Stream::Out, [] { printLine(Stream::Out, Msg::PleaseBePatient); },
       "Bitte warten Sie auf das Ende des Aktualisierungsvorganges (ca. 15min)\n"},
      {"version", 1, Stream::Out, [] { printVersion(Stream::Out, Msg::BootloaderVersion, 24, 2); },
       "Zugriff auf Bootloader Version:  24.2\n"},
      {"conversions before the text", 0, Stream::Out,
       [] { printPercent(Stream::Out, Msg::Transferred, 50); },
       "  50 % transfered       "},
      {"two ids after the text", 0, Stream::Out,
       [] { printIdMismatch(Stream::Out, Msg::WrongHardwareIds, 0x180002u, 0x150000u); },
       "error -> wrong hardware IDs  (0x00180002 != 0x00150000)\n"},
      {"operator argument", 0, Stream::Err,
       [] { printArgument(Stream::Err, Msg::BadSyntax, "-p%n"); },
       "Bad Syntax of parameter:  -p%n\n\n"},
  };
  for (const FormCase& c : cases) {
    test::ConsoleCapture console;
    programValues().language = c.language;
    c.print();
    EXPECT_EQ(c.stream == Stream::Out ? console.out : console.err, c.expected) << c.name;
    // console.all collects both streams, so it equals the expected text only when nothing at all
    // went to the other stream.
    EXPECT_EQ(console.all, c.expected) << c.name << ": printed on the other stream too";
  }
  programValues() = ProgramValues{};
}

TEST(Banners, OkBannerEndsWithPortAndEmptyLine) {
  const std::string picture =
      "\n\t\t OOO   K   K  !!!\n"
      "\t\tO   O  K  K   !!!\n"
      "\t\tO   O  K K     !\n"
      "\t\tO   O  K  K     \n"
      "\t\t OOO   K   K   *\n\n";
  {
    test::ConsoleCapture console;
    printOkBanner(1);
    // The picture is the same in both languages; only the closing line with the port number
    // differs.
    EXPECT_EQ(console.out, picture + "Download successfully finished. (com port: 1)\n\n");
    EXPECT_EQ(console.err, "");
  }
  {
    test::ConsoleCapture console;
    programValues().language = 1;
    printOkBanner(3);
    // Reset before the checks, so a failing expectation cannot leave German selected for later
    // tests.
    programValues() = ProgramValues{};
    EXPECT_EQ(console.out, picture + "Uebertragung erfolgreich beendet (Schnittstelle:  3)\n\n");
  }
}

TEST(Banners, ErrorBannerIsFivePictureLinesOf36Columns) {
  test::ConsoleCapture console;
  printErrorBanner();
  EXPECT_EQ(console.out,
            "\n\t\tEEEEE RRRR  RRRR   OOO   RRRR   !!! \n\t\tE     R   R R   R O   O  R   R  !!! "
            "\n\t\tEEEE  RRRR  RRRR  O   O  RRRR    !  \n\t\tE     R  R  R R   O   O  R R        "
            "\n\t\tEEEEE R   R R  R   OOO   R  R    *  \n\n");
  // substr(1) skips the leading line end, so the first getline returns the first picture line.
  // Each line must be two tabs plus 36 columns, with trailing blanks counted, so trimming them
  // would fail.
  std::istringstream lines(console.out.substr(1));
  std::string line;
  for (int i = 0; i < 5; ++i) {
    std::getline(lines, line);
    EXPECT_EQ(line.size(), 2u + 36u) << "picture line " << i;
  }
}

}  // namespace
}  // namespace padload
