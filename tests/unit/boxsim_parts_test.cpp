// boxsim's own parts: the keyword scanner, the image check the box makes
// before it programs an image, the line's pacing, and the wire-trace reader
// of --replay.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cmath>

#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "image_check.h"
#include "keyword.h"
#include "line.h"
#include "options.h"
#include "pty_link.h"
#include "replay_trace.h"
#include "stream_intake.h"

namespace {

using Bytes = std::vector<uint8_t>;
using boxsim::kAccessKeywords;
using boxsim::kLoaderKeywords;

TEST(BoxsimKeywordScanner, FindsEachKeywordOnItsLastByteWhateverCameBefore) {
  constexpr std::string_view kBoth[] = {" halvcom", "qhalvnew", "loadimage"};
  struct Case {
    std::span<const std::string_view> keywords;
    std::string stream;
    std::string found;  // empty: none
    size_t at;          // index of the byte that completes it
  };
  const Case cases[] = {
      {kAccessKeywords, "xyz halvcom", " halvcom", 10},
      {kAccessKeywords, "qhalvnew", "qhalvnew", 7},
      {kAccessKeywords, "loadimage", "", 0},
      {kLoaderKeywords, "loadimage", "loadimage", 8},
      // A false start is no obstacle: the keyword begins inside it.
      {kLoaderKeywords, "loadloadimage", "loadimage", 12},
      {kLoaderKeywords, "loadimag", "", 0},
      // Eight- and nine-character keywords in one scanner.
      {kBoth, "0123456789 halvcom", " halvcom", 17},
      {kBoth, " halvloadimage", "loadimage", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    boxsim::KeywordScanner scanner(c.keywords);
    std::string found;
    size_t at = 0;
    for (size_t i = 0; i < c.stream.size() && found.empty(); ++i)
      if (auto k = scanner.feed(uint8_t(c.stream[i]))) {
        found = std::string(*k);
        at = i;
      }
    EXPECT_EQ(found, c.found);
    if (!c.found.empty()) {
      EXPECT_EQ(at, c.at);
    }
  }
}

// A type 0x10 image for a box with two sections of 100 and 300 data bytes:
// the section ids sit at file offsets 9 + 16 and 9 + 48 + 100 + 16.
constexpr size_t kSectionIdAt[] = {25, 173};
constexpr size_t kPayloadByte = 80;  // inside the first section's data

Bytes imageFor(uint32_t id) {
  const uint32_t lengths[] = {100, 300};
  return padload::makePad(padload::makeSectionedPayload(id, lengths, 3), 5, 0x10, id);
}

// What -x makes of `image` for a box: every id field rewritten, the stored
// sum left as it was.
Bytes rewritten(Bytes image, uint32_t id) {
  padload::writeBigEndian32(&image[5], id);
  for (size_t at : kSectionIdAt) padload::writeBigEndian32(&image[at], id);
  return image;
}

Bytes changed(Bytes image, size_t at, int by) {
  image[at] = uint8_t(image[at] + by);
  return image;
}

TEST(BoxsimImageCheck, TakesExactlyTheStoredSumOrTheRewriteAskedFor) {
  const auto box = boxsim::findBoxModel({24, 2});
  ASSERT_TRUE(box);
  const Bytes own = imageFor(0x180002);
  const Bytes other = imageFor(0x180005);
  const Bytes patched = rewritten(other, 0x180002);
  ASSERT_NE(padload::inspectPad(patched).storedSum, padload::inspectPad(patched).computedSum);
  const Bytes none;
  struct Case {
    const char* name;
    Bytes received;
    const Bytes& patchedFrom;
    bool accepted;
    std::string reason;  // start of the reason when not
  };
  const Case cases[] = {
      {"own image", own, none, true, ""},
      {"payload byte one up", changed(own, kPayloadByte, 1), none, false, "bad image: byte sum"},
      {"payload byte one down", changed(own, kPayloadByte, -1), none, false, "bad image: byte sum"},
      // Two sections: a sum off by two could pass for an old id's.
      {"payload byte two down", changed(own, kPayloadByte, -2), none, false, "bad image: byte sum"},
      {"rewritten, -x asked", patched, other, true, ""},
      {"rewritten, no -x", patched, none, false, "bad image: byte sum"},
      {"rewritten plus a payload byte, -x asked", changed(patched, kPayloadByte, 1), other, false,
       "bad image: byte sum"},
      {"rewritten from another file, -x asked", patched, own, false, "bad image: byte sum"},
      {"-x asked, sent unpatched", other, other, false, "wrong image id 0x00180005, box is 0x00180002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.received;
    data.resize((data.size() + 127) / 128 * 128, 0x1a);  // XMODEM filler
    boxsim::ImageVerdict v = boxsim::checkReceivedImage(data, *box, c.patchedFrom);
    EXPECT_EQ(v.accepted, c.accepted) << v.reason;
    EXPECT_TRUE(v.reason.starts_with(c.reason)) << v.reason;
    if (v.accepted) {
      EXPECT_EQ(Bytes(v.image.begin(), v.image.end()), c.received);
    }
  }
}

TEST(BoxsimImageCheck, RewriteTouchesTheHeaderIdAndEverySectionIdOnly) {
  const Bytes other = imageFor(0x180005);
  EXPECT_EQ(boxsim::withIdsRewritten(other, 0x180002), rewritten(other, 0x180002));
  // Too short for a section: only the header's id.
  const uint8_t small[] = {0, 0, 0, 1, 0x10, 0, 0x18, 0, 5, 7, 0, 0, 0, 7};
  Bytes expected(std::begin(small), std::end(small));
  padload::writeBigEndian32(&expected[5], 0x180002);
  EXPECT_EQ(boxsim::withIdsRewritten(small, 0x180002), expected);
}

// A paced line carries every byte at the speed it has when the byte is
// sent, never faster than --line-rate: the tool's bytes at the speed it set
// (a first-generation upload at 38,400 bit/s under --line-rate 115200), the
// box's at its own. Checked on the schedule the line computes, not on the
// clock.
TEST(BoxsimLine, PacesEachByteAtTheSpeedTheLineHasThen) {
  boxsim::PtyLink link;
  std::string error;
  ASSERT_TRUE(link.open(error)) << error;
  const int tool = ::open(link.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tool, 0);
  boxsim::Line line(link, boxsim::LineTiming{115200, 0}, boxsim::kNoDeadline);
  const auto characters = [](double count, double bps) { return boxsim::Micros(std::ceil(count * 10e6 / bps)); };

  const struct {
    speed_t code;
    double paced;  // bit/s
  } speeds[] = {{B38400, 38400}, {B115200, 115200}, {B9600, 9600}, {B230400, 115200}};
  for (const auto& s : speeds) {
    SCOPED_TRACE(s.paced);
    termios t{};
    ASSERT_EQ(tcgetattr(tool, &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, s.code);
    ASSERT_EQ(tcsetattr(tool, TCSANOW, &t), 0);
    const Bytes sent(10, 0x55);
    ASSERT_EQ(::write(tool, sent.data(), sent.size()), 10);
    uint8_t got[10];
    size_t count = 0;
    ASSERT_EQ(line.read(got, sizeof got, count, boxsim::nowMicros() + boxsim::millis(5000), 10), boxsim::LineEvent::Data);
    ASSERT_EQ(count, 10u);
    EXPECT_EQ(line.lastReadDue() - line.lastReadFirstDue(), characters(9, s.paced));
    EXPECT_EQ(line.byteTime(1), characters(1, s.paced));
  }

  // Replies queue behind one another, each at the box's speed, or at the
  // line's when the box takes any (the tool's line is at 230,400 now).
  const struct {
    unsigned boxBps;
    double paced;
  } boxes[] = {{38400, 38400}, {115200, 115200}, {0, 115200}};
  ASSERT_TRUE(line.write(Bytes(2000, 0x41)));
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.boxBps);
    line.setBoxSpeed(b.boxBps);
    const boxsim::Micros before = line.lastDelivery();
    ASSERT_TRUE(line.write(Bytes(100, 0x42)));
    EXPECT_NEAR(double(line.lastDelivery() - before), 100 * 10e6 / b.paced, 1.0);
  }
  ::close(tool);
}

// A box that has sent STOP keeps its line open, dropping whatever still
// comes, until the tool lets go of the port: the tool's reason for giving
// up must be the STOP, never a hang-up behind it. (Other faults hang up
// after 5 s of a tool that goes on waiting.)
TEST(BoxsimStreamIntake, AStopKeepsTheLineOpenUntilTheToolLetsGo) {
  boxsim::PtyLink link;
  std::string error;
  ASSERT_TRUE(link.open(error)) << error;
  int tool = ::open(link.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tool, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(tool, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(tool, TCSANOW, &t), 0);
  boxsim::Line line(link, boxsim::LineTiming{}, boxsim::kNoDeadline);
  line.armPortWatch(true);
  boxsim::BoxSetup setup;
  setup.faults.stream = {boxsim::StreamFaultKind::Stop, 10};
  boxsim::StreamIntake intake(line, setup);

  ASSERT_EQ(::write(tool, Bytes(20, 0x55).data(), 20), 20);
  bool complete = true;
  std::thread box([&] {
    Bytes into;
    complete = intake.readExactly(into, 100);
  });

  // The STOP, then the line stays open well past those 5 s while the tool
  // keeps it.
  std::string said;
  bool hungUp = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!hungUp && std::chrono::steady_clock::now() < until) {
    pollfd p{tool, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(tool, buffer, sizeof buffer);
    if (n <= 0) hungUp = true;
    if (n > 0) said.append(buffer, size_t(n));
  }
  EXPECT_EQ(said, "STOP\r\n");
  EXPECT_FALSE(hungUp);
  ::close(tool);
  box.join();
  EXPECT_FALSE(complete);
  EXPECT_EQ(intake.verdict(), "sent STOP after 10 bytes as asked");
}

// The packet loader compares what it received with the tool's file. A file
// boxsim does not know or cannot read must not let the box pass unchecked.
// A link served by QEMU's serial chardev carries the guest's speed but
// neither parity nor CTS flow: what is hidden comes from the box's own
// UART, the rest still from the tool's settings.
TEST(BoxsimLine, HiddenSettingsAreTheBoxsOwnAndTheRestStaysTheTools) {
  boxsim::PtyLink link;
  std::string error;
  ASSERT_TRUE(link.open(error)) << error;
  const int tool = ::open(link.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tool, 0);
  const auto setTool = [&](speed_t speed, bool cts) {
    termios t{};
    ASSERT_EQ(tcgetattr(tool, &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    t.c_cflag = cts ? t.c_cflag | CRTSCTS : t.c_cflag & ~CRTSCTS;
    t.c_iflag &= ~INPCK;
    ASSERT_EQ(tcsetattr(tool, TCSANOW, &t), 0);
  };
  const boxsim::LineSettingsSeen evenParityBox{115200, false, true};

  setTool(B38400, true);
  EXPECT_EQ(link.settingsSeen(), (boxsim::LineSettingsSeen{38400, true, false}));
  link.hideSettings({.parity = true}, evenParityBox);
  EXPECT_EQ(link.settingsSeen(), (boxsim::LineSettingsSeen{38400, true, true}));
  link.hideSettings({.parity = true, .ctsFlow = true}, evenParityBox);
  setTool(B115200, true);
  EXPECT_EQ(link.settingsSeen(), (boxsim::LineSettingsSeen{115200, false, true}));
  ::close(tool);
}

TEST(BoxsimOptions, HiddenSettingsTakeAListAndNotADevice) {
  const struct {
    std::vector<std::string> args;
    boxsim::ParseOutcome outcome;
    bool parity, cts;
  } cases[] = {
      {{"--hidden-settings", "parity,cts"}, boxsim::ParseOutcome::Run, true, true},
      {{"--hidden-settings", "cts"}, boxsim::ParseOutcome::Run, false, true},
      {{"--hidden-settings", "speed"}, boxsim::ParseOutcome::BadUsage, false, false},
      {{"--hidden-settings", ""}, boxsim::ParseOutcome::BadUsage, false, false},
      {{"--hidden-settings", "parity", "--device", "/dev/null"}, boxsim::ParseOutcome::BadUsage, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> words = {"boxsim"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    boxsim::Options options;
    std::string error;
    EXPECT_EQ(boxsim::parseOptions(static_cast<int>(argv.size()), argv.data(), options, error), c.outcome) << error;
    EXPECT_EQ(options.hidden.parity, c.parity);
    EXPECT_EQ(options.hidden.ctsFlow, c.cts);
  }
}

TEST(BoxsimImageCheck, ComparisonWithTheToolsFileNeverPassesUnmade) {
  const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes file = padload::makePad(payload, 5, 0x04, 0xA0000);
  Bytes changed = payload;
  changed[5] ^= 0xFF;
  const std::string noFile = "/nonexistent/boxsim-test/image.pad";
  struct Case {
    const char* name;
    boxsim::ToolImageFile tool;
    Bytes received;
    std::string problem;  // the start of it; empty: the comparison passes
  };
  const Case cases[] = {
      {"same payload", {"image.pad", file, ""}, payload, ""},
      {"changed byte", {"image.pad", file, ""}, changed,
       "the image differs from the tool's file (8 bytes against 8, first difference at 5)"},
      {"shorter", {"image.pad", file, ""}, Bytes(payload.begin(), payload.end() - 1),
       "the image differs from the tool's file (7 bytes against 8"},
      {"unreadable file", boxsim::readToolImageFile(noFile), payload,
       "cannot compare with the tool's file " + noFile + ": "},
      {"no PAD image", {"image.pad", Bytes(file.begin(), file.end() - 1), ""}, payload,
       "cannot compare with the tool's file image.pad: not a PAD image"},
      {"directory", boxsim::readToolImageFile("/"), payload,
       "cannot compare with the tool's file /: not a regular file"},
      // Without the tool's command boxsim has nothing to compare with; the
      // packet loader says so in a note of its own.
      {"no command", {}, payload, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = boxsim::compareWithToolImage(c.tool, c.received);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
    }
  }
}

}  // namespace

// boxsim learns the tool's image and -x from the command it starts, also
// when that command goes through env.
TEST(BoxsimToolCommand, FindsTheImageAfterTheOptionsAndPastEnv) {
  struct Case {
    std::vector<std::string> command;
    const char* image;
    bool rewrite;
  };
  const Case cases[] = {
      {{"build/update", "-p", "2", "-x", "img.pad"}, "img.pad", true},
      {{"update", "-t", "F", "img.pad", "-x"}, "img.pad", false},
      {{"/usr/bin/env", "-C", "/tmp/work", "update", "-p", "2", "img.pad"}, "img.pad", false},
      {{"env", "LANG=C", "-i", "update", "-x", "img.pad"}, "img.pad", true},
      {{"update", "-p", "2"}, "", false},
  };
  for (const Case& c : cases) {
    const boxsim::ToolRequest request = boxsim::readToolCommand(c.command);
    EXPECT_EQ(request.imagePath, c.image) << c.command[0];
    EXPECT_EQ(request.rewriteIds, c.rewrite) << c.command[0];
  }
}

// A version list gives each box its own bootloader; the number of boxes
// follows from it, and a --boxes that says otherwise is refused.
TEST(BoxsimOptions, AVersionListPlaysOneBoxOfEachVersion) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
    std::vector<boxsim::Version> versions;
    unsigned boxes;
  };
  const boxsim::Version empty{0xffff, 0xffff}, v243{24, 3}, v242{24, 2};
  const Case cases[] = {
      {{"--version", "24.3"}, true, {v243}, 1},
      {{"--version", "24.3", "--boxes", "3"}, true, {v243}, 3},
      {{"--version", "ffff.ffff,24.3"}, true, {empty, v243}, 2},
      {{"--boxes", "2", "--version=24.3,ffff.ffff,24.2"}, false, {}, 0},
      {{"--version", "24.3,ffff.ffff,24.2", "--boxes", "3"}, true, {v243, empty, v242}, 3},
      {{"--version", "24.3,"}, false, {}, 0},
      {{"--version", ",24.3"}, false, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"boxsim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    boxsim::Options options;
    std::string error;
    const auto outcome = boxsim::parseOptions(int(argv.size()), argv.data(), options, error);
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ(outcome == boxsim::ParseOutcome::Run, c.accepted) << error;
    if (!c.accepted) continue;
    EXPECT_EQ(options.versions, c.versions);
    EXPECT_EQ(options.boxes, c.boxes);
  }
}

namespace {

// One call's bytes spread over lines are one event, each byte knowing its
// line; the records a box does not act on are left out; the line settings
// are read as a box's UART can tell them.
TEST(BoxsimReplayTrace, ReadsOneCallsBytesAsOneEventWithTheirLines) {
  const std::string text =
      "padload-trace 1\n"
      "1 open /dev/ttyUSB0\n"
      "5 line 57600 parity=even flow=cts dtr=1 rts=0\n"
      "6 writes 1 10\n"
      "# a remark\n"
      "10 > 01 02\n"
      "10 > 03\n"
      "11 > 04\n"
      "20 wait 1000\n"
      "30 < 06\n"
      "40 hangup\n"
      "50 close\n";
  boxsim::ReplayTrace trace;
  std::string error;
  ASSERT_TRUE(boxsim::parseTrace(text, trace, error)) << error;
  using Kind = boxsim::TraceEvent::Kind;
  ASSERT_EQ(trace.events.size(), 7u);
  EXPECT_EQ(trace.events[0].kind, Kind::Open);
  EXPECT_EQ(trace.events[0].text, "/dev/ttyUSB0");
  EXPECT_EQ(trace.events[1].settings, (boxsim::LineSettingsSeen{57600, true, true}));
  EXPECT_EQ(trace.events[2].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(trace.events[2].byteLines, (std::vector<size_t>{6, 6, 7}));
  EXPECT_EQ(trace.events[3].bytes, Bytes{4});
  EXPECT_EQ(trace.events[3].time, 11);
  EXPECT_EQ(trace.events[4].kind, Kind::BoxBytes);
  EXPECT_EQ(trace.events[4].lineNumber, 10u);
  EXPECT_EQ(trace.events[5].kind, Kind::HangUp);
  EXPECT_EQ(trace.events[6].kind, Kind::Close);
}

TEST(BoxsimReplayTrace, RefusesWhatIsNoTraceWithTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"padload-trace 2\n", "line 1: not a wire trace"},
      {"padload-trace 1\n1 open x\n2 > 0g\n", "line 3: \"0g\" is not a byte in hex"},
      {"padload-trace 1\n2 >\n", "line 2: bytes record without bytes"},
      {"padload-trace 1\n2 flush\n", "line 2: unknown record \"flush\""},
      {"padload-trace 1\nlater > 01\n", "line 2: no record"},
      {"padload-trace 1\n3 line fast\n", "line 2: unreadable line settings"},
  };
  for (const auto& c : cases) {
    boxsim::ReplayTrace trace;
    std::string error;
    EXPECT_FALSE(boxsim::parseTrace(c.text, trace, error)) << c.text;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// The dated download's stamp is the tool's first write after "file:" once
// it answered the menu with '2', five bytes holding a time in BCD; the same
// bytes elsewhere are bytes like any other.
TEST(BoxsimReplayTrace, MarksTheDatedDownloadsStampOnlyWhereTheToolSendsIt) {
  const std::string menu = "1 < 63 68 6f 69 63 65 21 3a\n";  // "choice!:"
  const std::string prompt = "4 < 66 69 6c 65 3a\n";          // "file:"
  const std::string stamp = "5 > e9 4c 12 34 56\n";
  const struct {
    const char* name;
    std::string body;
    bool stamped;
  } cases[] = {
      {"after 2 and file:", menu + "2 > 32\n" + prompt + stamp, true},
      {"after another answer", menu + "2 > 33\n" + prompt + stamp, false},
      {"without file:", menu + "2 > 32\n" + stamp, false},
      {"not a time", menu + "2 > 32\n" + prompt + "5 > e9 4c 24 00 00\n", false},
      {"not five bytes", menu + "2 > 32\n" + prompt + "5 > e9 4c 12 34 56 00\n", false},
  };
  for (const auto& c : cases) {
    boxsim::ReplayTrace trace;
    std::string error;
    ASSERT_TRUE(boxsim::parseTrace("padload-trace 1\n" + c.body, trace, error)) << error;
    EXPECT_EQ(trace.events.back().dateStamp, c.stamped) << c.name;
  }
}

}  // namespace
