// padstation's reading of status events, its CSV log, its display lines
// and output, the image's digest, and its command line's port checks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/console_output.h"
#include "core/event_fields.h"
#include "core/sha256.h"
#include "core/station_settings.h"
#include "core/update_child.h"
#include "csv/csv_log.h"
#include "display/live_display.h"
#include "status/status_events.h"

namespace padstation {
namespace {

// What the tool writes, the station reads back unchanged: quotes,
// backslashes, control characters and UTF-8 in a string field.
TEST(PadstationEvents, ReadsBackWhatTheToolWrites) {
  const std::string texts[] = {"plain", "q\"b\\s/", "tab\tnl\ncr\r\x01\x1f\x7f", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", ""};
  for (const std::string& text : texts) {
    const std::string line = "{\"event\":\"result\",\"box\":12,\"ok\":false,\"message\":13,\"explanation\":" +
                             padload::jsonString(text) + "}";
    const auto e = EventFields::parse(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->event(), "result");
    EXPECT_EQ(e->number("box"), 12);
    EXPECT_FALSE(e->flag("ok"));
    EXPECT_EQ(e->number("message"), 13);
    EXPECT_EQ(e->text("explanation"), text);
    EXPECT_FALSE(e->has("text"));
  }
}

// A silent box: the port's line says what its update waits for, and how
// long it has heard nothing, from the tool's own waiting events.
TEST(PadstationEvents, WaitingEventShowsWhatTheBoxIsAwaitedForAndHowLong) {
  class Recorder final : public padload::StatusOutput {
  public:
    std::string last;

  private:
    Written writeNow(std::string_view line) override {
      last = line.substr(0, line.size() - 1);
      return {line.size()};
    }
    void awaitRoom(uint32_t) override {}
  };
  const struct {
    const char* subject;
    uint32_t waitedMs;
    const char* boxText;
    const char* phase;
  } cases[] = {
      {"box_report", 29500, "", "waiting box_report, 29 s"},
      {"box_text", 329000, "finished!", "waiting \"finished!\", 329 s"},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_unique<Recorder>();
    Recorder& seen = *recorder;
    padload::addStatusOutput(std::move(recorder));
    padload::statusWaiting(c.subject, c.waitedMs, c.boxText, "padload: /dev/ttyUSB0: waiting for ...\n");
    const std::string line = seen.last;
    padload::closeStatusEvents();
    const auto e = EventFields::parse(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->event(), "waiting");
    EXPECT_EQ(waitingPhase(*e), c.phase);
  }
}

TEST(PadstationEvents, RefusesWhatIsNoFlatObject) {
  for (const char* line : {"", "not json", "{\"event\":\"end\"", "{\"event\":\"end\",}", "{\"a\":\"unterminated}",
                           "{\"event\":\"end\"} trailing", "[1,2]"})
    EXPECT_FALSE(EventFields::parse(line)) << line;
  EXPECT_TRUE(EventFields::parse("{}"));
}

// A port's part of its log's and working directory's names, from a Linux
// path or a Windows device name: nothing in it a file name cannot hold.
TEST(PadstationPorts, FileNamesOfLinuxAndWindowsPorts) {
  const struct {
    const char* port;
    const char* name;
  } cases[] = {
      {"/dev/ttyUSB0", "dev_ttyUSB0"},
      {"3", "3"},
      {"COM3", "COM3"},
      {"\\\\.\\COM12", "COM12"},
      {"C:\\ports\\a", "C__ports_a"},
  };
  for (const auto& c : cases) EXPECT_EQ(portFileName(c.port), c.name) << c.port;
}

TEST(PadstationCsv, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string text, field;
  } cases[] = {
      {"24.2", "24.2"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"13: WaitFor error, 995", "\"13: WaitFor error, 995\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.text), c.field);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string tempPath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / (name + "-" + std::to_string(getpid()))).string();
}

BoxRow okRow() {
  BoxRow row;
  row.endedLocal = "2026-12-13 15:04:50";
  row.port = "COM3";
  row.device = "/dev/ttyS2";
  row.bootloader = "24.2";
  row.image = "image.pad";
  row.result = "ok";
  row.durationMs = 1500;
  return row;
}

BoxRow failedRow(const std::string& message) {
  BoxRow row = okRow();
  row.result = "failed";
  row.message = message;
  return row;
}

// A full device takes neither the header nor a row, and says why.
TEST(PadstationCsv, AFullDeviceTakesNoRowAndSaysSo) {
  CsvLog log;
  std::string error;
  ASSERT_TRUE(log.open("/dev/full", error)) << error;
  EXPECT_FALSE(log.writeHeader(error));
  EXPECT_EQ(error, "No space left on device");
  error.clear();
  EXPECT_FALSE(log.write(okRow(), error));
  EXPECT_EQ(error, "No space left on device");
}

// A row cut short by the file's limit is taken back whole: the rows that
// reached the file stay complete, and a later row does not join half of
// one.
TEST(PadstationCsv, ARowCutShortIsTakenBack) {
  const std::string path = tempPath("padstation-csv");
  std::filesystem::remove(path);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  std::string header, error;
  bool wroteHeader = false, wroteRow = false, wroteLong = true;
  {
    CsvLog log;
    ASSERT_TRUE(log.open(path, error)) << error;
    const rlimit small{200, before.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    wroteHeader = log.writeHeader(error);
    wroteRow = log.write(okRow(), error);
    wroteLong = log.write(failedRow(std::string(300, 'x')),
                          error);
  }
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_TRUE(wroteHeader);
  EXPECT_TRUE(wroteRow);
  EXPECT_FALSE(wroteLong);
  EXPECT_EQ(error, "File too large");
  const std::string text = readAll(path);
  std::filesystem::remove(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.ends_with(",ok,1.500,,,\n")) << text;
}

// Each live line fits the terminal (one column spare) whatever the port's
// name or message; a long name keeps its beginning and its end.
TEST(PadstationDisplay, LinesFitTheTerminal) {
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
  EXPECT_EQ(shortenMiddle(byId, 32), "/dev/se...RT_A10K1234-if00-port0");
  EXPECT_EQ(shortenMiddle("/dev/ttyUSB0", 32), "/dev/ttyUSB0");
  EXPECT_EQ(shortenMiddle("Gr\xC3\xBC\xC3\x9F\xC3\xBC\xC3\x9F\xC3\xBC\xC3\x9F", 7), "G...\xC3\x9F\xC3\xBC\xC3\x9F");

  PortView port;
  port.label = byId;
  port.busy = true;
  port.box = 1;
  port.phase = "transfer";
  port.percent = 45;
  port.lastResult = "failed";
  port.lastCatalogue = "13: WaitFor error  536870919";
  port.lastExplanation = "padload: the box reported an error\n";
  port.lastBoxWords = "ERROR: flash\nprogramming failed";
  for (const int columns : {20, 50, 80, 200}) {
    const std::string line = portLine(port, 32, columns);
    EXPECT_LE(line.size(), static_cast<size_t>(columns - 1)) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (columns >= 80) {
      EXPECT_NE(line.find("transfer 45%"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(portLine(port, 32, 80).starts_with("/dev/se...RT_A10K1234-if00-port0  box 1 ")) << portLine(port, 32, 80);
  // On a narrow line the box's own words come first, after the phase has
  // given way; the catalogue number is for the log.
  EXPECT_NE(portLine(port, 12, 80).find("last: failed: ERROR: flash programming"), std::string::npos)
      << portLine(port, 12, 80);
  port.lastBoxWords.clear();
  EXPECT_NE(portLine(port, 12, 80).find("last: failed: the box reported an error"), std::string::npos)
      << portLine(port, 12, 80);
  port.lastResult = "ok";
  port.lastSeconds = 12.34;
  EXPECT_TRUE(portLine(port, 12, 80).ends_with("last: ok 12.3 s")) << portLine(port, 12, 80);
}

// The image's digest: the standard's examples, one of them across blocks.
TEST(PadstationDigest, Sha256OfKnownTexts) {
  const struct {
    std::string text, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    Sha256 digest;
    // In two pieces: the buffering across calls counts too.
    const size_t half = c.text.size() / 2;
    digest.add(reinterpret_cast<const uint8_t*>(c.text.data()), half);
    digest.add(reinterpret_cast<const uint8_t*>(c.text.data()) + half, c.text.size() - half);
    EXPECT_EQ(digest.hex(), c.hex) << c.text;
  }
  Sha256 million;
  const std::string a(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.add(reinterpret_cast<const uint8_t*>(a.data()), a.size());
  EXPECT_EQ(million.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A pipe nobody reads: what may be dropped is dropped once it is full, what
// may not waits, in order, and goes out once the reader comes back.
TEST(PadstationDisplay, AFullPipeDropsRedrawsAndKeepsResults) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_GE(fcntl(pipeFds[0], F_SETPIPE_SZ, 4096), 0);
  std::string sent;
  size_t dropped = 0;
  {
    ConsoleOutput out(pipeFds[1]);
    for (int i = 0; i < 100; ++i) out.write("progress " + std::to_string(i) + std::string(100, '.') + "\n", true);
    out.write("result 1\n", false);
    out.write("progress late\n", true);
    out.write("result 2\n", false);
    EXPECT_TRUE(out.waiting());
    dropped = out.dropped();
    // The reader comes back.
    std::string read;
    char buffer[8192];
    while (out.waiting()) {
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      read.append(buffer, static_cast<size_t>(n));
      out.flush();
    }
    sent = read;
  }
  ::close(pipeFds[1]);
  char buffer[8192];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) sent.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  EXPECT_GT(dropped, 50u);
  EXPECT_EQ(sent.find("progress late"), std::string::npos);
  EXPECT_NE(sent.find("result 1\nresult 2\n"), std::string::npos) << sent.substr(sent.size() - 200);
  EXPECT_TRUE(sent.starts_with("progress 0."));
}

// A port named twice, under any of its names, and -p for every update
// are refused before anything starts.
TEST(PadstationArguments, RefusesOnePortTwiceAndOnePortForAll) {
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::string link = tempPath("padstation-link");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(name, link);
  setenv("PADLOAD_COM3", name, 1);
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"image.pad", name, link}, 2},
      {{"image.pad", "3", "COM3"}, 2},
      {{"image.pad", "COM3", name}, 2},
      {{"image.pad", "/dev/missing0", "/dev/../dev/missing0"}, 2},
      {{"image.pad", name, "/dev/missing0", "--", "-l", "-p", "2"}, 2},
      {{"image.pad", name, "/dev/missing0", "--", "-t", "-p"}, -1},
      {{"image.pad", name, "/dev/missing0"}, -1},
  };
  for (const auto& c : cases) {
    int exitCode = -1;
    const auto settings = parseStationArguments(c.args, exitCode);
    EXPECT_EQ(settings.has_value(), c.exitCode < 0) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(exitCode, c.exitCode) << c.args[1] << " " << c.args[2];
  }
  unsetenv("PADLOAD_COM3");
  std::filesystem::remove(link);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace padstation
