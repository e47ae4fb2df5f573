// Runs the built program under its different names and checks what reaches
// the terminal and the exit code, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pad_images.h"
#include "process.h"
#include "test_files.h"
#include "support/e2e_paths.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Process;

std::string fixture(const std::string& name) {
  std::ifstream file(PADLOAD_SOURCE_DIR "/tests/fixtures/cli/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class CliGolden : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/padload-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Names a user may give the program; the language and variant follow them.
    for (const char* name : {"Aktualisieren-neu.exe", "KVRUPDATE.EXE"})
      fs::create_symlink(padload::test::kUpdate, dir_ / name);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string program(const std::string& name) {
    return name.find('.') == std::string::npos ? padload::test::kBinaryDir + "/" + name : (dir_ / name).string();
  }

  static fs::path dir_;
};

fs::path CliGolden::dir_;

TEST_F(CliGolden, EndsWithTheExpectedTextAndCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  const std::string badSyntax = "Bad Syntax of parameter:  -p2\n\n";
  const std::string listingTail = fixture("version_listing_stored.txt").substr(
      fixture("version_listing_stored.txt").find('\n'));
  const Case cases[] = {
      {"update", {}, "", fixture("usage_en.txt"), 1},
      {"aktualisieren", {}, "", fixture("usage_de.txt"), 1},
      {"update", {"-V"}, fixture("version_listing_sorted.txt"), "", 0},
      {"KVRupdate", {"-V", "-z"}, fixture("version_listing_stored.txt"), "", 0},
      {"KVRUPDATE.EXE", {"-V"}, "UPDATE.EXE 2.18.5" + listingTail, "", 0},
      {"update", {"-z", "x.pad"}, "", "-z is an invalid option \n\n" + fixture("usage_en.txt"), 1},
      {"Aktualisieren-neu.exe", {"-z", "x.pad"}, "",
       "-z ist ein ungueltiger Parameter \n\n" + fixture("usage_de.txt"), 1},
      {"update", {"-p", "5", "x.pad"}, "", "Invalid Port: 5\n", 1},
      {"update", {"-p2", "x.pad"}, "", badSyntax + fixture("usage_en.txt"), 1},
  };
  for (const Case& c : cases) {
    std::string what = c.name;
    for (const std::string& a : c.args) what += " " + a;
    std::vector<std::string> argv{program(c.name)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process child(argv);
    child.closeInput();
    EXPECT_EQ(child.exitCode(), c.code) << what;
    EXPECT_EQ(child.out, c.out) << what;
    EXPECT_EQ(child.err, c.err) << what;
  }
}

// A FIFO named as the image has no writer: the check refuses it at once
// instead of waiting in open() for one (the exit wait kills a hanging run).
TEST_F(CliGolden, RefusesAFifoAsImageAtOnce) {
  const std::string fifo = (dir_ / "image.pad").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [name, line] : {std::pair{"update", "not a regular file"}, {"aktualisieren", "keine gewoehnliche Datei"}}) {
    Process child({program(name), fifo});
    child.closeInput();
    EXPECT_EQ(child.exitCode(3000), 1) << name;
    EXPECT_EQ(child.err, "padload: " + fifo + ": " + line + "\n") << name;
  }
  fs::remove(fifo);
}

TEST_F(CliGolden, QuietVariantWaitsForEnterAfterAFailure) {
  Process child({program("KVRaktualisieren"), "-p", "9", "x.pad"});
  child.collect("-> ENTER\n");
  EXPECT_EQ(child.out, "Fehler beim Updaten der Software -> ENTER\n");
  // Still waiting: nothing has been typed yet.
  usleep(100 * 1000);
  EXPECT_TRUE(child.running());
  child.type("\n");
  EXPECT_EQ(child.exitCode(), 1);
  EXPECT_EQ(child.err, "Falsche serielle Schnittstelle ausgewaehlt: 9\n");
  EXPECT_EQ(child.out, "Fehler beim Updaten der Software -> ENTER\n");
}

// A device the operator's variable names that is not there: the line says
// so and names the variable, the one a program starting the tool for its
// own port passes on (padstation's COM3), not the COM1 it runs the tool on.
TEST_F(CliGolden, MissingDeviceNamesTheVariableThatSetsIt) {
  padload::test::TempDir dir;
  const std::string image =
      dir.write("image.pad", padload::makePad(std::vector<uint8_t>(64, 0x5A), 5, 0x10, 0x180002));
  const std::string missing = dir.path("ttyUSB7");
  struct Case {
    std::vector<std::string> env;
    std::string hint;
  };
  const Case cases[] = {
      {{"PADLOAD_COM1=" + missing},
       "(PADLOAD_COM1 is set to " + missing + ", and that device is missing: plug the adapter in, or set "
       "PADLOAD_COM1 to the device it was given)\n"},
      {{"PADLOAD_COM1=" + missing, "PADLOAD_COM3=" + missing, "PADLOAD_PORT_VARIABLE=PADLOAD_COM3"},
       "(PADLOAD_COM3 is set to " + missing + ", and that device is missing: plug the adapter in, or set "
       "PADLOAD_COM3 to the device it was given)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    Process child({program("update"), image}, c.env);
    child.closeInput();
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_TRUE(child.err.starts_with("Inititialization of COM-port failed (Error:  2)\npadload: " + missing + ": "))
        << child.err;
    EXPECT_TRUE(child.err.ends_with(c.hint)) << child.err;
  }
}

}  // namespace
