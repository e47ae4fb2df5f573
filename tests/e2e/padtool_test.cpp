#include <gtest/gtest.h>

#include "support/test_files.h"
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "image/pad_check.h"
#include "image/pad_format.h"
#include "support/e2e_paths.h"

namespace padload {
namespace {

namespace fs = std::filesystem;

class PadtoolTest : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return dir_.path(name); }

  // Runs padtool with `args`; returns its exit code and leaves stdout in out_
  // and stderr in err_.
  int run(const std::string& args) {
    const std::string command = test::kPadtool + " " + args + " >" + path("out.txt") + " 2>" + path("err.txt");
    const int status = std::system(command.c_str());
    out_ = slurp(path("out.txt"));
    err_ = slurp(path("err.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string slurp(const std::string& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir dir_;
  std::string out_, err_;
};

TEST_F(PadtoolTest, SampleIsValidImageWithSectionsCarryingTheId) {
  ASSERT_EQ(run("sample --type 0x11 --id 0xC0006 --size 100000 --seed 3 " + path("s.pad")), 0);
  EXPECT_EQ(fs::file_size(path("s.pad")), 100000u);
  ASSERT_EQ(run("show " + path("s.pad")), 0);
  EXPECT_NE(out_.find("type         : 0x11\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("id           : 0x000C0006\n"), std::string::npos) << out_;
  EXPECT_TRUE(out_.ends_with("valid\n")) << out_;

  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  ImageProblemReport problem;
  EXPECT_EQ(CheckImageFile(path("s.pad"), type, id, 0, bytes, problem), 100000u - 5);
  EXPECT_EQ(type, 0x11);
  EXPECT_EQ(id, 0xC0006u);

  // The chain of sections covers the payload exactly, each carrying the id.
  std::ifstream in(path("s.pad"), std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  size_t last = 0, sections = 0;
  forEachSection(file, [&](size_t start) {
    EXPECT_EQ(readBigEndian32(file.data() + start + kSectionIdOffset), 0xC0006u);
    last = start;
    ++sections;
  });
  EXPECT_GT(sections, 1u);
  EXPECT_EQ(last + kSectionHeaderSize + readBigEndian32(file.data() + last + kSectionLengthOffset),
            file.size() - 4);
}

TEST_F(PadtoolTest, MakeThenShowReportsFieldsAndCorruption) {
  std::ofstream(path("payload.bin"), std::ios::binary) << "firmware";
  ASSERT_EQ(run("make --header 1 --type 2 " + path("payload.bin") + " " + path("m.pad")), 0);
  ASSERT_EQ(run("show " + path("m.pad")), 0);
  EXPECT_EQ(out_,
            "file         : 17 bytes\n"
            "length       : 8\n"
            "header size  : 1\n"
            "type         : 0x02\n"
            "id           : 0x00000000\n"
            "stored sum   : 0x0000035D\n"
            "computed sum : 0x0000035D\n"
            "valid\n");

  {
    std::fstream io(path("m.pad"), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(5);
    io.put('F');
  }
  EXPECT_EQ(run("show " + path("m.pad")), 1);
  EXPECT_TRUE(out_.ends_with("invalid: byte sum 0x0000033D differs from stored 0x0000035D\n")) << out_;
}

TEST_F(PadtoolTest, BadArgumentsGiveUsageExitCode) {
  for (const std::string args : {"", "frobnicate", "show", "make --header 3 a b", "sample --size 12x o.pad",
                                 "make --header 0 --id 5 a b", "sample --colour red o.pad"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), 2);
  }
}

TEST_F(PadtoolTest, FileErrorsNameTheFileAndTheReason) {
  std::ofstream(path("payload.bin"), std::ios::binary) << "firmware";
  fs::create_directory(path("dir"));
  struct Case {
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"show " + path("missing.pad"), "cannot open " + path("missing.pad") + ": No such file or directory"},
      {"show " + path("dir"), "cannot read " + path("dir") + ": Is a directory"},
      {"make " + path("missing.bin") + " " + path("m.pad"),
       "cannot open " + path("missing.bin") + ": No such file or directory"},
      {"make " + path("dir") + " " + path("m.pad"), "cannot read " + path("dir") + ": Is a directory"},
      {"make " + path("payload.bin") + " " + path("dir"), "cannot create " + path("dir") + ": Is a directory"},
      {"make " + path("payload.bin") + " " + path("payload.bin/m.pad"),
       "cannot create " + path("payload.bin/m.pad") + ": Not a directory"},
      {"sample " + path("none/s.pad"), "cannot create " + path("none/s.pad") + ": No such file or directory"},
      // Only the close finds the disk full.
      {"make " + path("payload.bin") + " /dev/full", "cannot write /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(err_, "padtool: " + c.err + "\n");
    EXPECT_EQ(out_, "");
  }
  // A payload that cannot be read leaves no image behind.
  EXPECT_FALSE(fs::exists(path("m.pad")));
}

}  // namespace
}  // namespace padload
