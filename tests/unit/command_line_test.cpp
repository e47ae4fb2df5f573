/*
 * Tests padload's command-line handling: how the program name sets language, quiet variant and
 * access keyword, how the revision string is parsed, and how scanArguments turns the argument list
 * into RunSettings plus a ScanOutcome that says Run or Exit with a code. applyProgramName and
 * scanArguments both write the process-wide programValues() (language, quietVariant,
 * transferType), so each case sets those values itself before calling, and the fixture resets them
 * around every test. test::ConsoleCapture collects standard output and standard error and supplies
 * input, so the tests can compare exact printed text against strings or fixture files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/exit_program.h"
#include "cli/options.h"
#include "cli/program_name.h"
#include "messages/program_values.h"
#include "cli/revision.h"
#include "driver/run_settings.h"
#include "support/console_capture.h"
#include "support/test_files.h"

namespace padload {
namespace {

// Returns the contents of a file under the fixtures' cli folder; the usage and version texts are
// compared whole against these files.
std::string fixture(const std::string& name) { return test::fixture("cli/" + name); }

// Every field, so a test names the one that differs.
void expectSameSettings(const RunSettings& got, const RunSettings& want, const std::string& what) {
  // A field added to RunSettings needs its own line here, or a change an option makes to it goes
  // unnoticed by every test below.
  EXPECT_EQ(got.portNumber, want.portNumber) << what;
  EXPECT_EQ(got.imagePath, want.imagePath) << what;
  EXPECT_EQ(got.accessKeyword, want.accessKeyword) << what;
  EXPECT_EQ(got.loaderKeyword, want.loaderKeyword) << what;
  EXPECT_EQ(got.autoMode, want.autoMode) << what;
  EXPECT_EQ(got.sendKeyword, want.sendKeyword) << what;
  EXPECT_EQ(got.slowKeyword, want.slowKeyword) << what;
  EXPECT_EQ(got.syncExchange, want.syncExchange) << what;
  EXPECT_EQ(got.grantedMode, want.grantedMode) << what;
  EXPECT_EQ(got.hardwareHandshake, want.hardwareHandshake) << what;
  EXPECT_EQ(got.evenParity, want.evenParity) << what;
  EXPECT_EQ(got.packetLoader, want.packetLoader) << what;
  EXPECT_EQ(got.patchFlag, want.patchFlag) << what;
  EXPECT_EQ(got.compressedFlag, want.compressedFlag) << what;
  EXPECT_EQ(got.compressHere, want.compressHere) << what;
  EXPECT_EQ(got.satelliteMode, want.satelliteMode) << what;
  EXPECT_EQ(got.fastPoll, want.fastPoll) << what;
  EXPECT_EQ(got.factorySettings, want.factorySettings) << what;
  EXPECT_EQ(got.beepAtEnd, want.beepAtEnd) << what;
  EXPECT_EQ(got.loopMode, want.loopMode) << what;
}

// Resetting programValues() in both SetUp and TearDown keeps one test's language, variant or
// transfer type from leaking into the next test or into other suites.
class CommandLine : public ::testing::Test {
protected:
  void SetUp() override { programValues() = ProgramValues{}; }
  void TearDown() override { programValues() = ProgramValues{}; }
};

TEST_F(CommandLine, ProgramNameChoosesLanguageVariantAndBaseName) {
  struct Case {
    const char* argv0;
    const char* baseName;
    int language;
    int quiet;
  };
  // A name after the last '/' wins over any backslash path. A "KVR" prefix in any case is cut from
  // the base name and turns on the quiet variant, so "KVR" alone leaves an empty name. A name
  // holding "aktualisieren" in any case picks language 1.
  const Case cases[] = {
      {"C:\\tools\\KVRUPDATE.EXE", "UPDATE.EXE", 0, 1},
      {"aktualisieren", "aktualisieren", 1, 0},
      {"/opt/padload/Aktualisieren-neu.exe", "Aktualisieren-neu.exe", 1, 0},
      {"upd.exe", "upd.exe", 0, 0},
      {"a/b\\UPDATE.EXE", "b\\UPDATE.EXE", 0, 0},  // the slash rule wins
      {"build/kvrAktualisieren.exe", "Aktualisieren.exe", 1, 1},
      {"./update", "update", 0, 0},
      {"KVR", "", 0, 1},
      {"", "", 0, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from the opposite language and variant, so a check passes only when
    // applyProgramName sets them, not when it leaves old values in place: for "KVR" they start as
    // language 1 and quiet 0 and must become 0 and 1.
    programValues() = ProgramValues{.language = 1 - c.language, .quietVariant = 1 - c.quiet};
    RunSettings settings;
    EXPECT_EQ(applyProgramName(c.argv0, settings), c.baseName) << c.argv0;
    EXPECT_EQ(programValues().language, c.language) << c.argv0;
    EXPECT_EQ(programValues().quietVariant, c.quiet) << c.argv0;
    // The quiet variant's access keyword differs from the default one only in its first byte, 'q'
    // instead of a space.
    EXPECT_EQ(settings.accessKeyword, c.quiet ? "qhalvcom" : " halvcom") << c.argv0;
  }
}

TEST_F(CommandLine, RevisionNumbers) {
  struct Case {
    const char* revision;
    int major, minor, build;
  };
  // A lone number such as "7" yields zero for all three parts. "3.1" yields build 1.
  const Case cases[] = {
      {kRevisionString, 2, 18, 5},
      {"$Revision: 3.1 $", 3, 1, 1},
      {"$Revision: 7 $", 0, 0, 0},  // no "N.N": major and minor both 0
      {"$Revision$", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const RevisionNumbers n = parseRevision(c.revision);
    EXPECT_EQ(n.major, c.major) << c.revision;
    EXPECT_EQ(n.minor, c.minor) << c.revision;
    EXPECT_EQ(n.build, c.build) << c.revision;
  }
}

TEST_F(CommandLine, OptionsSetTheirFieldsInOrder) {
  struct Case {
    bool quiet;
    std::vector<std::string> args;
    // Expected settings are the defaults changed only in the fields the case names, so any other
    // field an option touches fails expectSameSettings.
    std::function<void(RunSettings&)> change;  // applied to the defaults
    char transferType;
  };
  const Case cases[] = {
      {false, {"image.pad"}, [](RunSettings& s) { s.imagePath = "image.pad"; }, 'A'},
      {false, {"-c", "x.pad"},
       [](RunSettings& s) {
         // -c sets both compression flags and keeps autoMode, while -2 below sets only
         // compressedFlag and clears autoMode.
         s.compressHere = s.compressedFlag = true;
         s.imagePath = "x.pad";
       },
       'A'},
      {false, {"-2", "x.pad"},
       [](RunSettings& s) {
         s.compressedFlag = true;
         s.autoMode = false;
         s.imagePath = "x.pad";
       },
       'A'},
      {false, {"-n", "x.pad"},
       [](RunSettings& s) {
         s.accessKeyword = " halvnew";
         s.loaderKeyword = "oxkrnvngr";
         s.factorySettings = true;
         s.autoMode = false;
         s.imagePath = "x.pad";
       },
       'A'},
      {true, {"-n", "x.pad"},
       [](RunSettings& s) {
         // In the quiet variant, -n's access keyword also starts with 'q'. The loader keyword is
         // the same in both variants.
         s.accessKeyword = "qhalvnew";
         s.loaderKeyword = "oxkrnvngr";
         s.factorySettings = true;
         s.autoMode = false;
         s.imagePath = "x.pad";
       },
       'A'},
      // The value is read from its start and taken even when it begins with
      // '-'; a later -p overrides an earlier one.
      {false, {"-p", " +3x", "-p", "2", "x.pad"},
       [](RunSettings& s) {
         s.portNumber = 2;
         s.imagePath = "x.pad";
       },
       'A'},
      {false, {"-p", "4", "-e"},
       [](RunSettings& s) {
         s.portNumber = 4;
         s.sendKeyword = s.autoMode = false;
       },
       'A'},
      {false, {"-b", "-t", "B", "x.pad"},
       [](RunSettings& s) {
         s.sendKeyword = s.autoMode = false;
         s.imagePath = "x.pad";
       },
       'B'},
      {false, {"-t", "", "x.pad"},
       [](RunSettings& s) {
         // An empty -t value is accepted and leaves transferType at '\0'; in every other case it
         // stays at 'A' unless -t gives a letter.
         s.autoMode = false;
         s.imagePath = "x.pad";
       },
       '\0'},
      {false, {"-i", "-s", "-w", "-u", "x.pad"},
       [](RunSettings& s) {
         s.syncExchange = s.satelliteMode = s.beepAtEnd = s.fastPoll = true;
         s.autoMode = false;
         s.imagePath = "x.pad";
       },
       'A'},
      {false, {"-1", "-6", "-7", "-8", "-9", "-x"},
       [](RunSettings& s) {
         s.grantedMode = s.packetLoader = s.evenParity = s.slowKeyword = s.patchFlag = true;
         // hardwareHandshake is on by default and one of these options clears it. The "-8" case
         // below shows that -8 alone does not.
         s.hardwareHandshake = s.autoMode = false;
       },
       'A'},
      {false, {"-8"},
       [](RunSettings& s) {
         s.packetLoader = true;
         s.autoMode = false;
       },
       'A'},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += "[" + a + "]";
    programValues() = ProgramValues{.quietVariant = c.quiet ? 1 : 0};
    test::ConsoleCapture console;
    RunSettings settings;
    // applyProgramName is not called here, so the quiet default keyword is set by hand before
    // expected is copied from settings.
    if (c.quiet) settings.accessKeyword = kAccessKeywordQuiet;
    RunSettings expected = settings;
    c.change(expected);

    const ScanOutcome outcome = scanArguments(c.args, "update", settings);
    EXPECT_EQ(outcome.action, ScanOutcome::Action::Run) << what;
    expectSameSettings(settings, expected, what);
    EXPECT_EQ(programValues().transferType, c.transferType) << what;
    // A successful scan prints nothing on either stream.
    EXPECT_EQ(console.all, "") << what;
  }
}

// The image name ends the scan: what follows it changes nothing (`-p 2`
// there still runs on COM1), and one line on standard error names it.
TEST_F(CommandLine, ArgumentsAfterTheImageAreIgnoredAndNamed) {
  struct Case {
    int language;
    std::vector<std::string> args;
    std::function<void(RunSettings&)> change;  // applied to the defaults
    std::string err;
  };
  // The notice is printed in the program's language. It quotes an empty argument as "" and an
  // argument with a space in double quotes.
  const Case cases[] = {
      {0, {"img.pad", "-p", "2"}, [](RunSettings& s) { s.imagePath = "img.pad"; },
       "padload: everything after img.pad is ignored (options go before it): -p 2\n"},
      {0, {"-l", "image.pad", "-w", "-z"},
       [](RunSettings& s) {
         s.loopMode = true;
         s.imagePath = "image.pad";
       },
       "padload: everything after image.pad is ignored (options go before it): -w -z\n"},
      {1, {"-p", "3", "a.pad", "b.pad", "", "-V", "two words"},
       [](RunSettings& s) {
         s.portNumber = 3;
         s.imagePath = "a.pad";
       },
       "padload: alles nach a.pad wird ignoriert (Optionen gehoeren davor): b.pad \"\" -V \"two words\"\n"},
      {0, {"-s", "eol", "-l"},
       [](RunSettings& s) {
         // -s takes no value, so "eol" is read as the image name and the -l after it is ignored.
         s.satelliteMode = true;
         s.imagePath = "eol";
       },
       "padload: everything after eol is ignored (options go before it): -l\n"},
      {0, {"-p", "2", "img.pad"}, [](RunSettings& s) {
         s.portNumber = 2;
         s.imagePath = "img.pad";
       }, ""},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += "[" + a + "]";
    programValues() = ProgramValues{.language = c.language};
    test::ConsoleCapture console;
    RunSettings settings;
    RunSettings expected = settings;
    c.change(expected);

    const ScanOutcome outcome = scanArguments(c.args, "update", settings);
    EXPECT_EQ(outcome.action, ScanOutcome::Action::Run) << what;
    expectSameSettings(settings, expected, what);
    // The notice goes to standard error only; standard output stays empty.
    EXPECT_EQ(console.out, "") << what;
    EXPECT_EQ(console.err, c.err) << what;
  }
}

TEST_F(CommandLine, FailuresPrintTheirLineAndUsageAndExitWithOne) {
  struct Case {
    const char* argv0;
    std::vector<std::string> args;
    std::string errLine;
    const char* usage;  // fixture, or nullptr when no usage follows
  };
  // With no arguments only the usage is printed. A value glued to its option ("-p2") is bad
  // syntax. Port 4 is accepted elsewhere, while 0, 5 and negative ports are refused without usage.
  // A missing number such as "x.pad" reads as 0, and values beyond int are clamped, to 2147483647
  // and -2147483648. "-%s" is echoed unchanged.
  const Case cases[] = {
      {"update", {}, "", "usage_en.txt"},
      {"KVRaktualisieren", {}, "", "usage_de_quiet.txt"},
      {"update", {"-p2", "x.pad"}, "Bad Syntax of parameter:  -p2\n\n", "usage_en.txt"},
      {"update", {"-", "x.pad"}, "Bad Syntax of parameter:  -\n\n", "usage_en.txt"},
      {"update", {"-l", "-p"}, "Bad Syntax of parameter:  -p\n\n", "usage_en.txt"},
      {"update", {"-t"}, "Bad Syntax of parameter:  -t\n\n", "usage_en.txt"},
      {"update", {"-p", "5", "x.pad"}, "Invalid Port: 5\n", nullptr},
      {"update", {"-p", "-1", "x.pad"}, "Invalid Port: -1\n", nullptr},
      {"update", {"-p", "x.pad"}, "Invalid Port: 0\n", nullptr},
      {"update", {"-p", "99999999999"}, "Invalid Port: 2147483647\n", nullptr},
      {"update", {"-p", "-99999999999"}, "Invalid Port: -2147483648\n", nullptr},
      {"update", {"-z", "x.pad"}, "-z is an invalid option \n\n", "usage_en.txt"},
      {"update", {"-z", "-V"}, "-z is an invalid option \n\n", "usage_en.txt"},
      {"update", {"-%s", "x.pad"}, "Bad Syntax of parameter:  -%s\n\n", "usage_en.txt"},
      {"aktualisieren", {"-z"}, "-z ist ein ungueltiger Parameter \n\n", "usage_de.txt"},
      {"aktualisieren", {"-p", "0"},
       "Falsche serielle Schnittstelle ausgewaehlt: 0\n", nullptr},
      {"KVRupdate", {"-Z"}, "-Z is an invalid option \n\n", "usage_en_quiet.txt"},
  };
  for (const Case& c : cases) {
    std::string what = c.argv0;
    for (const std::string& a : c.args) what += " [" + a + "]";
    programValues() = ProgramValues{};
    RunSettings settings;
    // The name is applied before scanning so that the error line and the usage fixture follow the
    // language and variant it picks, e.g. "KVRaktualisieren" expects the quiet German usage.
    const std::string baseName = applyProgramName(c.argv0, settings);
    test::ConsoleCapture console;

    const ScanOutcome outcome = scanArguments(c.args, baseName, settings);
    EXPECT_EQ(outcome.action, ScanOutcome::Action::Exit) << what;
    EXPECT_EQ(outcome.exitCode, 1) << what;
    // The whole failure text, the error line followed by the usage text, goes to standard error.
    EXPECT_EQ(console.err, c.errLine + (c.usage ? fixture(c.usage) : "")) << what;
    EXPECT_EQ(console.out, "") << what;
  }
}

TEST_F(CommandLine, VersionOptionListsAndEndsTheScan) {
  struct Case {
    const char* argv0;
    const char* listing;
  };
  const Case cases[] = {{"/usr/bin/update", "version_listing_sorted.txt"},
                        {"KVRupdate", "version_listing_stored.txt"}};
  for (const Case& c : cases) {
    programValues() = ProgramValues{};
    RunSettings settings;
    const std::string baseName = applyProgramName(c.argv0, settings);
    test::ConsoleCapture console;
    // -V ends the scan with exit code 0 even after -l, so the invalid -z after it is never
    // reported. Each of the two program names expects its own listing fixture.
    const ScanOutcome outcome = scanArguments({"-l", "-V", "-z"}, baseName, settings);
    EXPECT_EQ(outcome.action, ScanOutcome::Action::Exit) << c.argv0;
    EXPECT_EQ(outcome.exitCode, 0) << c.argv0;
    EXPECT_EQ(console.out, fixture(c.listing)) << c.argv0;
    EXPECT_EQ(console.err, "") << c.argv0;
  }
}

TEST_F(CommandLine, QuietVariantAsksForEnterOnlyAfterAFailure) {
  struct Case {
    int language;
    int quiet;
    int code;
    std::string prompt;
  };
  // Only the quiet variant after a nonzero code prompts, in its language. A zero code, or the
  // plain variant, prints nothing.
  const Case cases[] = {
      {0, 1, 1, "error updating image -> ENTER\n"},
      {1, 1, 1, "Fehler beim Updaten der Software -> ENTER\n"},
      {0, 1, 0, ""},
      {0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    programValues() = ProgramValues{.language = c.language, .quietVariant = c.quiet};
    test::ConsoleCapture console;
    // The text after the newline shows how much input the prompt consumes: with a prompt exactly
    // one character is read and "rest" remains, and without one the input is left untouched.
    console.input = "\nrest";
    promptBeforeExit(c.code);
    EXPECT_EQ(console.out, c.prompt);
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(console.input, c.prompt.empty() ? "\nrest" : "rest") << "one character read";
  }
}

}  // namespace
}  // namespace padload
