/*
 * End-to-end tests that run the built padtool binary through the shell and check its exit codes,
 * its output, and the files it leaves behind. Each test works in its own temporary directory. The
 * fixture's run() sends stdout and stderr to out.txt and err.txt in that directory, reads them
 * back into out_ and err_, and overwrites both on every call, so a test must read them before the
 * next run. The tests cover making, showing and checking images, refusing bad arguments and file
 * errors, stripping traces without overwriting them, and reading corpus traces against their
 * expected views.
 */
#include <gtest/gtest.h>

#include "support/test_files.h"
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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
  // With `folder`, padtool runs there.
  int run(const std::string& args, const std::string& folder = "") {
    // The optional cd makes relative names in args resolve inside folder. Both streams are
    // redirected into the test directory, which is why out.txt and err.txt show up in its listing.
    const std::string command = (folder.empty() ? "" : "cd " + folder + " && ") + test::kPadtool + " " + args + " >" +
                                path("out.txt") + " 2>" + path("err.txt");
    const int status = std::system(command.c_str());
    out_ = slurp(path("out.txt"));
    err_ = slurp(path("err.txt"));
    // std::system returns a wait status. A padtool killed by a signal gives -1, which never equals
    // the 0, 1 or 2 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string slurp(const std::string& file) {
    std::ifstream in(file);
    // An ifstream that failed to open yields an empty range, so a missing file reads as an empty
    // string.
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
  // The check's count is five below the 100000-byte file size, and it reports back the type and id
  // given to sample.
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
  // The last section's start plus the header size plus its stored length lands exactly four bytes
  // before the end of the file, so the chain tiles everything up to those last four bytes.
  EXPECT_EQ(last + kSectionHeaderSize + readBigEndian32(file.data() + last + kSectionLengthOffset),
            file.size() - 4);
}

TEST_F(PadtoolTest, MakeThenShowReportsFieldsAndCorruption) {
  std::ofstream(path("payload.bin"), std::ios::binary) << "firmware";
  ASSERT_EQ(run("make --header 1 --type 2 " + path("payload.bin") + " " + path("m.pad")), 0);
  ASSERT_EQ(run("show " + path("m.pad")), 0);
  // The stored sum is the byte sum of "firmware": 102+105+114+109+119+97+114+101 = 861 = 0x35D.
  // The file is 17 bytes for the 8-byte payload.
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
    // Offset 5 holds the payload's 'f' (102). Writing 'F' (70) lowers the sum by 32, giving the
    // 0x33D the next show reports.
    io.seekp(5);
    io.put('F');
  }
  EXPECT_EQ(run("show " + path("m.pad")), 1);
  EXPECT_TRUE(out_.ends_with("invalid: byte sum 0x0000033D differs from stored 0x0000035D\n")) << out_;
}

TEST_F(PadtoolTest, BadArgumentsGiveUsageExitCode) {
  // These cases are, in order: no command, an unknown command, show without a file, an unaccepted
  // header size, a size with trailing letters, an id with header 0, and an unknown option. Each is
  // a usage error, exit 2, rather than a file error, exit 1.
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
  // Every file error exits 1, prints nothing on stdout, and prints one "padtool: " line on stderr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(err_, "padtool: " + c.err + "\n");
    EXPECT_EQ(out_, "");
  }
  // A payload that cannot be read leaves no image behind.
  EXPECT_FALSE(fs::exists(path("m.pad")));
}

// The trace may be the operator's only copy: an output that is the trace
// itself, however it is named, is refused with both names, and the trace
// is left as it was. Another output is replaced whole, through a file
// beside it.
TEST_F(PadtoolTest, StripImageNeverWritesOverTheTrace) {
  const std::string corpus = std::string(PADLOAD_SOURCE_DIR) + "/tests/traces/xmodem-24.2.trace";
  const std::string trace = slurp(corpus);
  std::ofstream(path("t")) << trace;
  fs::create_symlink(path("t"), path("link"));
  // "t", "./t" and the symlink all name the trace itself. Running in the test directory lets the
  // relative spellings resolve.
  for (const char* out : {"t", "./t", "link"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(run("trace --strip-image t " + std::string(out), dir_.path("")), 1);
    EXPECT_EQ(err_, "padtool: " + std::string(out) + ": is the trace t itself; the stripped copy needs a name of its own\n");
    EXPECT_EQ(slurp(path("t")), trace);
  }
  // An existing output longer than nothing checks that the stripped copy replaces it whole rather
  // than writing over its start.
  std::ofstream(path("s")) << "an older copy, longer than nothing";
  ASSERT_EQ(run("trace --strip-image t s", dir_.path("")), 0) << err_;
  EXPECT_TRUE(slurp(path("s")).starts_with("padload-trace 1\n"));
  EXPECT_EQ(slurp(path("t")), trace);
  std::vector<std::string> names;
  // The sorted listing shows that no temporary file is left beside s; out.txt and err.txt come
  // from run().
  for (const auto& entry : fs::directory_iterator(dir_.dir())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "link", "out.txt", "s", "t"}));
}

// padtool's reading of corpus traces, line for line (tests/traces/views):
// the box's texts for each generation, the packet loader's answers by name,
// the timing. A stripped trace reads as its original does: the same lines
// but for what stripping took, the same timing.
TEST_F(PadtoolTest, TraceReadsTheCorpusAsItsViewsSay) {
  const std::string traces = std::string(PADLOAD_SOURCE_DIR) + "/tests/traces/";
  for (const char* name : {"gen1-1.4", "xmodem5-5.1", "gen12-12.4", "loader-12.1-B"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run("trace " + traces + name + ".trace"), 0) << err_;
    // Each view file holds padtool's full output for its trace, so any change in wording or line
    // order fails here.
    EXPECT_EQ(out_, slurp(traces + "views/" + name + ".txt"));
  }
  const auto lines = [](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  };
  // Only the turnaround, byte-count and transfer lines are kept. These must match between a trace
  // and its stripped copy.
  const auto timing = [&](const std::string& text) {
    std::vector<std::string> kept;
    for (const std::string& line : lines(text))
      if (line.starts_with("Answer turnaround") || line.starts_with("Bytes:") || line.starts_with("Transfer:"))
        kept.push_back(line);
    return kept;
  };
  for (const char* name : {"gen1-1.4", "xmodem-24.2"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run("trace " + traces + name + ".trace"), 0) << err_;
    const std::string original = out_;
    ASSERT_EQ(run("trace --strip-image " + traces + name + ".trace " + path("stripped.trace")), 0) << err_;
    ASSERT_EQ(run("trace " + path("stripped.trace")), 0) << err_;
    EXPECT_EQ(out_, slurp(traces + "views/" + name + ".stripped.txt"));
    EXPECT_EQ(lines(out_).size(), lines(original).size());
    EXPECT_EQ(timing(out_), timing(original));
    // Requiring exactly three timing lines keeps the equality above from passing on two empty
    // lists.
    EXPECT_EQ(timing(out_).size(), 3u);
  }
}

// A damaged trace is refused with the file and the line, its bytes
// escaped; a trace cut short reads up to the cut and says where.
TEST_F(PadtoolTest, TraceNamesTheDamageAndReadsACutFile) {
  std::ofstream(path("damaged.trace")) << "padload-trace 1\n1 open /dev/ttyS1\n5 stripped 3 sum=0x\x1b[2J\n6 close\n";
  EXPECT_EQ(run("trace " + path("damaged.trace")), 1);
  EXPECT_EQ(err_, "padtool: " + path("damaged.trace") +
                      ": line 3: stripped needs BYTES sum=0xSUM (one to eight hex digits), not \"sum=0x\\x1b[2J\"\n");
  std::ofstream(path("cut.trace")) << "padload-trace 1\n1 open /dev/ttyS1\n300 > 20 68 61\n400 < 67 72";
  ASSERT_EQ(run("trace " + path("cut.trace")), 0) << err_;
  EXPECT_NE(out_.find("tool: \" ha\"\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("The trace is cut: the file ends inside line 4 "), std::string::npos) << out_;
}

}  // namespace
}  // namespace padload
