// `padtool sample --for VERSION` against boxsim: for every version boxsim
// plays (read from its own help text, so a version added there is tried
// here too) and every kind a packet loader takes, the image padtool makes,
// sent with the command line it prints, must reach the box intact.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Process;

const std::string kBinDir = PADLOAD_BINARY_DIR;
const std::string kBoxsim = kBinDir + "/tools/boxsim/boxsim";
const std::string kPadtool = kBinDir + "/tools/padtool/padtool";
constexpr int kLimitMs = 40000;

int number(const std::string& text) {
  int value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// "Versions played: 1.4, 2.0-2.2, ..., ffff.ffff" from boxsim's help, with
// the ranges spelt out.
std::vector<std::string> versionsBoxsimPlays() {
  Process help({kBoxsim, "--help"});
  help.exitCode();
  const std::string text = help.out + help.err;
  const std::string lead = "Versions played: ";
  const size_t start = text.find(lead);
  if (start == std::string::npos) return {};
  std::istringstream list(text.substr(start + lead.size(), text.find('\n', start) - start - lead.size()));
  std::vector<std::string> versions;
  for (std::string item; std::getline(list >> std::ws, item, ',');) {
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      versions.push_back(item);
      continue;
    }
    const std::string first = item.substr(0, dash), last = item.substr(dash + 1);
    const std::string major = first.substr(0, first.find('.'));
    for (int minor = number(first.substr(first.find('.') + 1)); minor <= number(last.substr(last.find('.') + 1));
         ++minor)
      versions.push_back(major + "." + std::to_string(minor));
  }
  return versions;
}

bool isPacketLoader(const std::string& version) {
  return version == "10.0" || version.starts_with("11.") ||
         (version.starts_with("12.") && number(version.substr(3)) <= 3);
}

// A sample for one box: padtool's image, sent as padtool says.
struct Case {
  std::string version, kind;
  uint64_t size = 3000;
};

// One case under way: its box and the tool talking to it.
struct Running {
  std::string label;
  std::string padtoolOut;
  Process box;
  Process tool;
};

class SampleFor : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sample-for-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The cases run a few at a time, each in a directory of its own (the
  // first generation writes hyper.pad there): the runs mostly wait for
  // the line.
  void updateWithSamples(const std::vector<Case>& cases) {
    constexpr size_t kAtOnce = 4;
    for (size_t first = 0; first < cases.size(); first += kAtOnce) {
      std::vector<Running> batch;
      for (size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
        std::optional<Running> run = start(cases[i], dir_ / std::to_string(i - first));
        if (run) batch.push_back(std::move(*run));
      }
      for (Running& run : batch) {
        SCOPED_TRACE(run.label);
        EXPECT_EQ(run.tool.exitCode(kLimitMs), 0) << run.padtoolOut << run.tool.out << run.tool.err;
        EXPECT_EQ(run.box.exitCode(kLimitMs), 0) << run.box.err;
      }
    }
  }

  std::optional<Running> start(const Case& c, const fs::path& dir) {
    const std::string label =
        c.version + (c.kind.empty() ? "" : " kind " + c.kind) + ", " + std::to_string(c.size) + " bytes";
    SCOPED_TRACE(label);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string image = (dir / "image.pad").string(), tty = (dir / "tty").string();
    std::vector<std::string> make = {kPadtool, "sample", "--for", c.version, "--size", std::to_string(c.size)};
    if (!c.kind.empty()) make.insert(make.end(), {"--kind", c.kind});
    make.push_back(image);
    // The programs it names are the build's.
    Process padtool(make, {"PATH=" + kBinDir});
    EXPECT_EQ(padtool.exitCode(), 0) << padtool.err;

    // "run: PROGRAM OPTIONS... IMAGE"
    const size_t at = padtool.out.find("\nrun: ");
    EXPECT_NE(at, std::string::npos) << padtool.out;
    if (at == std::string::npos) return std::nullopt;
    std::istringstream words(padtool.out.substr(at + 6, padtool.out.find('\n', at + 1) - at - 6));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    EXPECT_TRUE(command.size() >= 2 && command.back() == image) << padtool.out;
    if (command.size() < 2) return std::nullopt;
    command[0] = kBinDir + "/" + command[0];
    command.insert(command.begin() + 1, {"-p", "2"});
    command.insert(command.begin(), {"/usr/bin/env", "-C", dir.string()});

    Process box({kBoxsim, "--version", c.version, "--link", tty, "--out", (dir / "out.bin").string(), "--timeout",
                 "30", "--quiet"});
    box.collect("\n", kLimitMs);
    Process tool(command, {"PADLOAD_COM2=" + tty, "PADLOAD_HYPER_IMAGE=" PADLOAD_HYPER_STANDIN});
    tool.closeInput();
    return Running{label, padtool.out, std::move(box), std::move(tool)};
  }

  fs::path dir_;
};

TEST_F(SampleFor, EveryVersionBoxsimPlaysTakesItsSample) {
  const std::vector<std::string> versions = versionsBoxsimPlays();
  ASSERT_GT(versions.size(), 80u) << "boxsim's help lists the versions it plays";
  std::vector<Case> cases;
  for (const std::string& version : versions)
    if (!isPacketLoader(version)) cases.push_back({version, ""});
  updateWithSamples(cases);
}

TEST_F(SampleFor, EveryPacketLoaderTakesEveryKind) {
  std::vector<Case> cases;
  for (const std::string& version : versionsBoxsimPlays())
    if (isPacketLoader(version))
      for (const char* kind : {"A", "F", "R", "B", "C", "S"}) cases.push_back({version, kind});
  ASSERT_EQ(cases.size(), 7u * 6u);
  updateWithSamples(cases);
}

// 4.21 and 4.23 program from a window of 153,600 bytes that the start of
// the compressed stream must fill: a sample larger than that window must
// compress.
TEST_F(SampleFor, EverySizeOfACompressedTransferSampleIsTaken) {
  std::vector<Case> cases;
  for (const char* version : {"4.21", "4.23", "4.25"})
    for (uint64_t size : {153600u, 160000u, 400000u}) cases.push_back({version, "", size});
  updateWithSamples(cases);
}

// The command it prints names the program as it is installed: "padload"
// beside padtool or in PATH before "update"; the quiet name as it is.
TEST_F(SampleFor, RunLineNamesTheInstalledProgram) {
  const fs::path bin = dir_ / "bin", elsewhere = dir_ / "elsewhere", empty = dir_ / "empty";
  for (const fs::path& d : {bin, elsewhere, empty}) fs::create_directories(d);
  fs::copy_file(kPadtool, bin / "padtool");
  for (const fs::path& program : {bin / "padload", elsewhere / "update", elsewhere / "KVRupdate"}) {
    fs::copy_file("/bin/true", program);
  }
  const struct {
    std::string padtool, path, kind, program;
  } cases[] = {
      {(bin / "padtool").string(), empty.string(), "", "padload"},
      {kPadtool, elsewhere.string() + ":" + bin.string(), "", "update"},
      {kPadtool, bin.string() + ":" + elsewhere.string(), "", "padload"},
      {kPadtool, elsewhere.string(), "S", "KVRupdate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padtool + " PATH=" + c.path);
    const std::string image = (dir_ / "image.pad").string();
    std::vector<std::string> argv = {c.padtool, "sample", "--for", c.kind.empty() ? "24.2" : "12.1"};
    if (!c.kind.empty()) argv.insert(argv.end(), {"--kind", c.kind});
    argv.push_back(image);
    Process padtool(argv, {"PATH=" + c.path});
    EXPECT_EQ(padtool.exitCode(), 0) << padtool.err;
    const std::string options = c.kind.empty() ? "" : "-t " + c.kind + " ";
    EXPECT_NE(padtool.out.find("\nrun: " + c.program + " " + options + image + "\n"), std::string::npos)
        << padtool.out;
  }
}

TEST_F(SampleFor, RefusesWhatNoBoxTakes) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--for", "9.9"}, "padtool: no bootloader 9.9 (update -V lists them)\n"},
      {{"--for", "24.2", "--kind", "F"}, "padtool: --kind is for the packet loaders (10.0, 11.x, 12.0-12.3), not for 24.2\n"},
      {{"--for", "12.1", "--kind", "X"}, "padtool: no kind X (A, F, R, B, C or S)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kPadtool, "sample"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back((dir_ / "image.pad").string());
    Process padtool(argv);
    EXPECT_EQ(padtool.exitCode(), 2);
    EXPECT_EQ(padtool.err, c.err);
    EXPECT_FALSE(fs::exists(dir_ / "image.pad"));
  }
}

}  // namespace
