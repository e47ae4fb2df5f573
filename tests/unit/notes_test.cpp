/*
 * Tests the explanation lines that the explain and note functions print to standard error, in
 * English and German. A small format scanner pulls the printf conversions out of each own text, so
 * that both languages can be required to take the same argument types in the same order. The table
 * test then runs every case once with language 0 and once with language 1. It compares the
 * captured standard error exactly and requires standard output to stay empty. System error wording
 * comes from systemErrorText at run time, and the adapter example comes from adapterDeviceExample,
 * so the expectations follow the platform instead of fixing its texts.
 */
#include "messages/notes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "image/hyper_image.h"
#include "image/image_problem.h"
#include "messages/program_values.h"
#include "platform/error_codes.h"
#include "platform/port/port_errors.h"
#include "serial/open_port.h"
#include "support/console_capture.h"
#include "support/system_codes.h"

namespace padload {
namespace {

using test::kSystemNoSuchFile;
using test::kSystemPortBusy;

// The conversions of a printf format in order ("%s", "%llu", ...), so that
// both languages of a text can be held to the same arguments.
std::string conversions(const char* form) {
  // Scans the format once from left to right and appends every conversion it finds, each followed
  // by a space.
  std::string out;
  for (const char* p = form; *p; ++p) {
    if (*p != '%') continue;
    // A doubled percent is a literal percent sign, not a conversion, so both characters are
    // skipped.
    if (p[1] == '%') {
      ++p;
      continue;
    }
    // From the percent sign, flags, width and precision (non-letters) are skipped up to the first
    // letter, then any l, h or z length letters. For "%-08.3llu" the scan stops at 'u' and appends
    // the whole "%-08.3llu".
    const char* end = p + 1;
    while (*end && !std::isalpha(static_cast<unsigned char>(*end))) ++end;
    while (*end == 'l' || *end == 'h' || *end == 'z') ++end;
    // end points at the conversion letter, so end + 1 includes it. The space lets the two
    // languages' lists be compared conversion by conversion.
    out.append(p, end + 1);
    out += ' ';
    // The loop's ++p then moves past the conversion letter.
    p = end;
  }
  return out;
}

TEST(OwnTexts, BothLanguagesTakeTheSameArguments) {
  // Each index is checked in both languages: neither text may be empty, and both must use the same
  // conversion types.
  for (int i = 0; i < ownTextCount(); ++i) {
    const std::string english = ownText(0, i);
    const std::string german = ownText(1, i);
    EXPECT_FALSE(german.empty()) << i;
    EXPECT_NE(english, "") << i;
    // Width and flags may differ in principle; the types may not.
    auto types = [](std::string c) {
      std::string t;
      for (char ch : c)
        if (std::isalpha(static_cast<unsigned char>(ch)) || ch == ' ') t += ch;
      return t;
    };
    EXPECT_EQ(types(conversions(english.c_str())), types(conversions(german.c_str()))) << english;
  }
}

struct NoteCase {
  const char* name;
  std::function<void()> print;
  std::string english;
  std::string german;
};

TEST(ExplanationLines, SayWhatHappenedAndWhereInBothLanguages) {
  // The two owners of a port device that the POSIX hints are built from. As the expected texts
  // show, with group dialout the hint asks the user to join that group, and with group uucp it
  // names owner, group and mode instead.
  DeviceAccess dialout{true, true, "root", "dialout", 0660};
  DeviceAccess other{true, false, "root", "uucp", 0600};
  ImageProblemReport sum;
  sum.problem = ImageProblem::SumDiffers;
  // The stored sum is printed first and the computed sum second, both as eight hex digits.
  sum.storedSum = 0x007F27DA;
  sum.computedSum = 0x007F2852;
  ImageProblemReport large;
  large.problem = ImageProblem::TooLarge;
  // Both numbers appear in decimal in the message; the file is refused because its size is above
  // the limit.
  large.fileSize = 300000000;
  large.limit = 268435456;
  // The trailing 35632 and 0x001FB81D appear in the texts as the hyper bootloader's size and sum.
  // In otherHyper, 0x001FB81E is the differing sum of the file named in its second field, and that
  // name opens its line.
  HyperImageReport noHyper{HyperProblem::NotProvided, "", 0, 0, 0, 35632, 0x001FB81D};
  HyperImageReport otherHyper{HyperProblem::WrongSum, "PADLOAD_HYPER_IMAGE=h.bin", 0, 35632, 0x001FB81E, 35632,
                              0x001FB81D};
  ImageProblemReport missing;
  missing.problem = ImageProblem::SystemError;
  missing.code = kSystemNoSuchFile;
  // Taken at run time, so the expectations hold whatever wording the system gives these codes.
  const std::string noSuchFile = systemErrorText(kSystemNoSuchFile);
  const std::string busy = systemErrorText(kSystemPortBusy);
  // The device name that the missing-device hint suggests, taken from the code under test so the
  // expected text matches it on any platform.
  const std::string adapter = adapterDeviceExample();

  // Each case gives the exact standard error in both languages. The own code ERR_BAD_PORT, unlike
  // the system codes, must produce no line in either language.
  const NoteCase cases[] = {
      {"missing image", [&] { explainImageProblem("image.pad", missing); },
       "padload: image.pad: " + noSuchFile + "\n", "padload: image.pad: " + noSuchFile + "\n"},
      {"sum", [&] { explainImageProblem("image.pad", sum); },
       "padload: image.pad: stored sum 0x007F27DA differs from 0x007F2852\n",
       "padload: image.pad: gespeicherte Summe 0x007F27DA weicht von 0x007F2852 ab\n"},
      {"too large", [&] { explainImageProblem("big.pad", large); },
       "padload: big.pad: the file has 300000000 bytes, more than the 268435456 bytes the tool holds in memory\n",
       "padload: big.pad: die Datei hat 300000000 Bytes, mehr als die 268435456 Bytes, die das Programm im Speicher "
       "haelt\n"},
      {"no hyper bootloader", [&] { explainHyperProblem("1.7", noHyper); },
       "padload: bootloader 1.7 takes its image through the hyper bootloader, which this build does not carry: set "
       "PADLOAD_HYPER_IMAGE to the hyper bootloader's file (35632 bytes), or build the tool with cmake "
       "-DPADLOAD_HYPER_IMAGE=FILE\n",
       "padload: Bootloader 1.7 nimmt sein Image ueber den Hyper-Bootloader, den diese Ausgabe nicht enthaelt: setzen "
       "Sie PADLOAD_HYPER_IMAGE auf die Datei des Hyper-Bootloaders (35632 Bytes) oder bauen Sie das Programm mit "
       "cmake -DPADLOAD_HYPER_IMAGE=DATEI\n"},
      {"not the hyper bootloader", [&] { explainHyperProblem("1.7", otherHyper); },
       "padload: PADLOAD_HYPER_IMAGE=h.bin: the bytes sum to 0x001FB81E, the hyper bootloader's to 0x001FB81D\n",
       "padload: PADLOAD_HYPER_IMAGE=h.bin: die Bytes ergeben die Summe 0x001FB81E, die des Hyper-Bootloaders "
       "0x001FB81D\n"},
      {"first-generation image with another header than hyper.pad's",
       [&] { noteFirstGenerationHeader("g.pad", {.size = 5, .type = 1, .id = 0x10009}, {.size = 1, .type = 1}); },
       "padload: g.pad: the image's header (5 bytes, type 0x01, id 0x00010009) differs from that of the box's own "
       "hyper.pad (1 byte, type 0x01); the image is sent unchanged, and only the box shows whether its hyper "
       "bootloader reads it\n",
       "padload: g.pad: der Kopf des Images (5 Bytes, Typ 0x01, ID 0x00010009) weicht von dem der eigenen hyper.pad "
       "der Box (1 Byte, Typ 0x01) ab; das Image wird unveraendert gesendet, und erst die Box zeigt, ob ihr "
       "Hyper-Bootloader es liest\n"},
      {"the quiet wait after such an image",
       [&] {
         // An empty image header is printed as "(none)" and the 30000 ms quiet time as 30 s; the
         // header comparison is built by headerShapeCause before noteQuietWait prints it.
         noteQuietWait("/dev/ttyUSB0", QuietWaitSubject::BoxText, 30000, "finished.",
                       headerShapeCause({}, {.size = 1, .type = 1}));
       },
       "padload: /dev/ttyUSB0: waiting for the box to send \"finished.\", nothing for 30 s; likely cause: the image's "
       "header (none) differs from that of the box's own hyper.pad (1 byte, type 0x01), and the hyper bootloader may "
       "still wait for bytes of an image it reads otherwise; else the box may be switched off, the cable loose or on "
       "another port; Ctrl-C ends the run and restores the port\n",
       "padload: /dev/ttyUSB0: warte auf den Text \"finished.\" der Box, seit 30 s nichts; wahrscheinliche Ursache: der "
       "Kopf des Images (keiner) weicht von dem der eigenen hyper.pad der Box (1 Byte, Typ 0x01) ab, und der "
       "Hyper-Bootloader wartet vielleicht noch auf Bytes eines Images, das er anders liest; sonst ist die Box "
       "vielleicht ausgeschaltet, das Kabel lose oder an einer anderen Schnittstelle; Strg-C beendet den Lauf und "
       "stellt die Schnittstelle wieder her\n"},
      {"larger than the transfer buffer", [&] { explainTransferBufferBound("big.pad", 4000000, 3145728); },
       "padload: big.pad: the file has 4000000 bytes, more than the 3145728 bytes of the transfer buffer that -x and "
       "-c send from\n",
       "padload: big.pad: die Datei hat 4000000 Bytes, mehr als die 3145728 Bytes des Uebertragungspuffers, aus dem "
       "-x und -c senden\n"},
#ifndef _WIN32
      // Windows keeps no owner, group and mode on a port, and calls a port
      // held by another program "access denied": these hints are POSIX's.
      {"no access, dialout device", [&] { explainPortOpenFailure({"PADLOAD_COM1"}, "/dev/ttyS0", EACCES, portOpenHint(EACCES, dialout)); },
       "padload: /dev/ttyS0: Permission denied (your user must be in the group dialout: sudo usermod -aG dialout "
       "$USER, then log in again)\n",
       "padload: /dev/ttyS0: Permission denied (Ihr Benutzer muss zur Gruppe dialout gehoeren: sudo usermod -aG "
       "dialout $USER, dann neu anmelden)\n"},
      {"no access, other group", [&] { explainPortOpenFailure({"PADLOAD_COM1"}, "/dev/ttyUSB0", EACCES, portOpenHint(EACCES, other)); },
       "padload: /dev/ttyUSB0: Permission denied (the device belongs to root, group uucp, mode 600)\n",
       "padload: /dev/ttyUSB0: Permission denied (das Geraet gehoert root, Gruppe uucp, Modus 600)\n"},
#endif
      {"busy", [&] { explainPortOpenFailure({"PADLOAD_COM2"}, "/dev/ttyS1", kSystemPortBusy, portOpenHint(kSystemPortBusy, other)); },
       "padload: /dev/ttyS1: " + busy + " (the port is in use by another program)\n",
       "padload: /dev/ttyS1: " + busy + " (die Schnittstelle wird von einem anderen Programm benutzt)\n"},
      {"missing device", [&] { explainPortOpenFailure({"PADLOAD_COM2"}, "/dev/ttyS1", kSystemNoSuchFile, portOpenHint(kSystemNoSuchFile, DeviceAccess{})); },
       "padload: /dev/ttyS1: " + noSuchFile + " (set PADLOAD_COM2 to the device of your adapter, such as " + adapter +
           ")\n",
       "padload: /dev/ttyS1: " + noSuchFile + " (setzen Sie PADLOAD_COM2 auf das Geraet Ihres Adapters, etwa " +
           adapter + ")\n"},
      // The operator's variable names it: it is not to be set again, the
      // device it names is missing.
      {"missing device the variable names",
       [&] { explainPortOpenFailure({"PADLOAD_COM3", true}, "/dev/ttyUSB7", kSystemNoSuchFile, portOpenHint(kSystemNoSuchFile, DeviceAccess{})); },
       "padload: /dev/ttyUSB7: " + noSuchFile + " (PADLOAD_COM3 is set to /dev/ttyUSB7, and that device is missing: "
           "plug the adapter in, or set PADLOAD_COM3 to the device it was given)\n",
       "padload: /dev/ttyUSB7: " + noSuchFile + " (PADLOAD_COM3 ist auf /dev/ttyUSB7 gesetzt, und dieses Geraet fehlt: "
           "stecken Sie den Adapter an oder setzen Sie PADLOAD_COM3 auf das Geraet, das er bekommen hat)\n"},
      {"own code after message 5", [&] { explainPortOpenFailure({"PADLOAD_COM5"}, "/dev/ttyS4", ERR_BAD_PORT, portOpenHint(ERR_BAD_PORT, DeviceAccess{})); },
       "", ""},
      {"box error", [&] { explainWaitFailure("/dev/ttyS1", ERR_BOX_ERROR); }, "padload: the box reported an error\n",
       "padload: die Box hat einen Fehler gemeldet\n"},
      {"hang-up", [&] { explainWaitFailure("/dev/ttyUSB0", kErrorOperationAborted); },
       "padload: /dev/ttyUSB0: the line was hung up (device removed?)\n",
       "padload: /dev/ttyUSB0: die Leitung wurde getrennt (Geraet entfernt?)\n"},
      {"deadline", [&] { explainWaitFailure("/dev/ttyS1", ERR_TIMEOUT); },
       "padload: /dev/ttyS1: the box did not answer in time\n",
       "padload: /dev/ttyS1: die Box hat nicht rechtzeitig geantwortet\n"},
      {"port in use for a fixed COM1 text", [&] { explainPortInUse("/dev/ttyS3", ERR_BOX_STOP); },
       "padload: the port in use is /dev/ttyS3\n", "padload: benutzt wird die Schnittstelle /dev/ttyS3\n"},
  };
  // Every case runs in both languages, and SCOPED_TRACE names the case and the language in any
  // failure.
  for (const NoteCase& c : cases) {
    for (int language : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (language ? " (German)" : " (English)"));
      test::ConsoleCapture console;
      programValues().language = language;
      c.print();
      EXPECT_EQ(console.err, language ? c.german : c.english);
      // The explanation lines go only to standard error.
      EXPECT_EQ(console.out, "");
    }
  }
  // Puts back the default language for later tests.
  programValues() = ProgramValues{};
}

}  // namespace
}  // namespace padload
