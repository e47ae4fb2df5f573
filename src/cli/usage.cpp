/*
 * Prints the usage text to standard error from fixed line tables, chosen by the language and
 * quiet-variant program values. Each table is written in this order: the language's head, the
 * quiet variant's extra lines, then the language's tail.
 */
#include "cli/usage.h"

#include "messages/program_values.h"
#include "platform/console/console.h"

namespace padload {

namespace {

// Entries 3 and 4 are the -b lines that kJumperLines points at. Reordering this table changes what
// the German quiet variant prints.
constexpr const char* kEnglishHead[] = {
    "Usage: update [-p <int>] [-b] [-l] [-w] [-i] <image>\n",
    " -p <int>: specifies the serial port (1 for COM1, 2 for COM2...),\n",
    "           valid values are 1,2,3,4, default is 1\n",
    " -b      : access halvcom bootloader via jumper,\n",
    "           by default \"halvcom\" is sent to access bootloader\n",
    " -l      : loop mode - update several boxes with the same image\n",
    " -w      : wakes you up ;-) if the download is finished\n",
    " -n      : use factory settings of new image (must be supported by old image)\n",
    " -i      : irdeto image\n",
    " -V      : prints Version number and supported bootloader versions\n",
    "           and exit\n",
};
// The tail is kept apart from the head so that the quiet block can go between them.
constexpr const char* kEnglishTail = " <image> : is the padded application image\n";

// The -b lines of the English text; the German quiet variant shows them too.
constexpr const char* kJumperLines[] = {kEnglishHead[3], kEnglishHead[4]};

// This table has no -b lines. Only the quiet variant adds them, in English, after the whole head.
constexpr const char* kGermanHead[] = {
    "Benutzung: aktualisieren [-p <num>] [-l] [-w] [-i] <datei>\n",
    " -p <num>: Auswahl der seriellen Schnittstelle (1 fuer COM1, 2 fuer COM2...),\n",
    "           gueltige Werte sind 1,2,3,4, vorgegebener Wert ist 1\n",
    " -l      : Wiederholungsmodus - mehrere Boxen koennen mit dem selben\n",
    "           Programm aktualisiert werden\n",
    " -w      : Der Weckruf nach Beedigung der Aktualisierung :-)\n",
    " -n      : Aktivierung der Werkseinstellung des neuen Programmes\n",
    "           (muss vom alten Programm unterstuetzt werden)\n",
    " -i      : Irdeto Programm\n",
    " -V      : Ausgabe der Versionsnummer und aller unterstuetzter Versionen\n",
};
constexpr const char* kGermanTail = " <datei> : Programm im sogenannten PAD-Format\n";

// The quiet variant's further options, in English for both languages.
constexpr const char* kQuietBlock[] = {
    " -2      : update version that is compressed with bzip2\n",
    " -s      : update via satellite, transponder has to be set in service menue !\n",
    "                    image can be: eol  Europe Online\n",
    "                                  orb  ORB\n",
    "                                  ast  AstraNet\n",
    "                                  mix  looking for one available method\n",
    " -c      : use uncompressed file as input, compress and update\n",
    " -e      : do update of box directly after power on\n",
    " -9      : send keywords with 9600Baud\n",
    " -6      : RBX6 box\n",
    " -7      : RBX7 box\n",
    " -8      : RBX8 box\n",
    " -1      : RBX11 box\n",
    " -x      : patch transmitted file to match bootloader in box\n",
    " -t <type> A - Application in FLASH (default value)\n",
    "           B - Bootimage in FLASH\n",
    "           C - Bootimage in RAM\n",
    "           R - Application in RAM\n",
    "           S - SWDLimage in FLASH\n",
    "           F - Update factory settings\n\n",
};

// Taking the array by reference lets N be deduced, so every entry of the table is written; a plain
// pointer would lose the length.
template <std::size_t N>
void printLines(const char* const (&lines)[N]) {
  for (const char* line : lines) consoleWrite(Stream::Err, line);
}

}  // namespace

void printUsage() {
  const ProgramValues& values = programValues();
  const bool quiet = values.quietVariant == 1;
  // Only value 1 selects German; any other language value falls through to the English text.
  if (values.language == 1) {
    printLines(kGermanHead);
    if (quiet) {
      // The jumper lines follow the German -V entry rather than sitting in option order as they do
      // in English.
      printLines(kJumperLines);
      printLines(kQuietBlock);
    }
    consoleWrite(Stream::Err, kGermanTail);
  } else {
    printLines(kEnglishHead);
    // The English head already includes -b, so only the quiet block is added. Its last line ends
    // in a blank line, which comes before the tail.
    if (quiet) printLines(kQuietBlock);
    consoleWrite(Stream::Err, kEnglishTail);
  }
}

}  // namespace padload
