// The station's page in a real browser (headless Chromium driven by
// tests/e2e/page_browser.py): tiles for every port, a transfer's bar that
// advances, a failed box's own words, a page that follows the station
// through its restart; and a screenshot of a 16-port station.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boxsim_link.h"
#include "e2e_paths.h"
#include "pad_images.h"
#include "page_output.h"
#include "process.h"
#include "station_page.h"
#include "test_files.h"

namespace padload::test {
namespace {

constexpr int kLimitMs = 240000;
const std::string kBrowserScript = std::string(PADLOAD_SOURCE_DIR) + "/tests/e2e/page_browser.py";

std::string writeImage(const TempDir& dir) {
  const std::string path = dir.path("image.pad");
  const std::vector<uint32_t> sections = {3000, 9000};
  writeFile(path, makePad(makeSectionedPayload(0x180002, sections, 5), 5, 0x10, 0x180002));
  return path;
}

// The browser, one step at a time.
class Browser {
public:
  Browser() : process_({"/usr/bin/python3", kBrowserScript}) {}
  // Sends `command` and waits for `answer`; false (with what the page
  // showed) when the script says it could not.
  bool step(const std::string& command, const std::string& answer) {
    process_.type(command + "\n");
    if (!process_.collect(answer, kLimitMs) || process_.out.find("error:") != std::string::npos) {
      ADD_FAILURE() << command << ":\n" << process_.out << process_.err;
      return false;
    }
    return true;
  }
  ~Browser() {
    process_.closeInput();
    process_.exitCode(kLimitMs);
  }

private:
  Process process_;
};

// Boxes on `names`, every one paced at `lineRate`; the names in `failing`
// report an error instead of finishing.
std::vector<Process> startBoxes(const TempDir& dir, const std::vector<std::string>& names, const std::string& lineRate,
                                const std::vector<std::string>& failing) {
  std::vector<Process> boxes;
  for (const auto& name : names) {
    std::vector<std::string> extra = {"--line-rate", lineRate};
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
      extra.push_back("--error-instead-of");
      extra.push_back("finished");
    }
    boxes.push_back(startBoxOnLink(dir, name, extra, kLimitMs));
  }
  return boxes;
}

// Holds the boxes (SIGSTOP) or lets them go on (SIGCONT): a transfer
// must not be over before a browser that starts slowly on a busy machine
// has the page, or no bar is seen to advance.
void signalBoxes(std::vector<Process>& boxes, int signo) {
  for (auto& b : boxes) ASSERT_EQ(kill(b.pid(), signo), 0);
}

Process station(const TempDir& dir, int port, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir.path(""), kPadstation, "--update", kUpdate,
                                   "--boxes", "1", "--station", "browser", "--csv", dir.path("log.csv"),
                                   "--http", "127.0.0.1:" + std::to_string(port), dir.path("image.pad")};
  for (const auto& name : names) argv.push_back(dir.path(name));
  return Process(argv);
}

TEST(PadstationBrowser, TilesBarsWordsAndARestartFollowed) {
  TempDir dir;
  writeImage(dir);
  const std::vector<std::string> names = {"tty-a", "tty-b", "tty-c", "tty-d"};
  // 12 kB at 9600 Bd: the transfers last over 12 s.
  auto boxes = startBoxes(dir, names, "9600", {"tty-c"});
  signalBoxes(boxes, SIGSTOP);
  auto run = startWithPage([&](int port) { return station(dir, port, names); });
  ASSERT_GT(run.httpPort, 0);
  Browser browser;
  ASSERT_TRUE(browser.step("open http://127.0.0.1:" + std::to_string(run.httpPort) + "/", "opened\n"));
  EXPECT_TRUE(browser.step("tiles 4", "tiles 4\n"));
  signalBoxes(boxes, SIGCONT);
  EXPECT_TRUE(browser.step("advances", "advances "));
  // The other boxes held while the failing one ends: the station goes on
  // (and its page with it) until the page has shown the failure.
  std::vector<Process*> others = {&boxes[0], &boxes[1], &boxes[3]};
  for (Process* b : others) ASSERT_EQ(kill(b->pid(), SIGSTOP), 0);
  EXPECT_TRUE(browser.step("words ERROR: flash programming failed", "words\n"));
  ASSERT_TRUE(browser.step("mark", "marked\n"));
  for (Process* b : others) ASSERT_EQ(kill(b->pid(), SIGCONT), 0);
  EXPECT_EQ(run.station.exitCode(kLimitMs), 1) << run.station.err;
  for (auto& b : boxes) b.exitCode(kLimitMs);

  // The station again, on the same address, its boxes as slow: the page
  // follows it by itself while they are updated.
  auto again = startBoxes(dir, names, "9600", {});
  Process second = station(dir, run.httpPort, names);
  EXPECT_TRUE(browser.step("restarted", "kept up\n")) << second.err;
  EXPECT_TRUE(browser.step("tiles 4", "tiles 4\n"));
  EXPECT_EQ(second.exitCode(kLimitMs), 0) << second.err;
  for (auto& b : again) b.exitCode(kLimitMs);
}

// The picture of a 16-port station at 1280x800, kept in the build
// directory (docs/padstation-page.png is one of these).
TEST(PadstationBrowser, ScreenshotOfSixteenPorts) {
  TempDir dir;
  writeImage(dir);
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("ttyUSB" + std::to_string(i));
  auto boxes = startBoxes(dir, names, "19200", {"ttyUSB5", "ttyUSB11"});
  signalBoxes(boxes, SIGSTOP);
  auto run = startWithPage([&](int port) { return station(dir, port, names); });
  ASSERT_GT(run.httpPort, 0);
  Browser browser;
  ASSERT_TRUE(browser.step("open http://127.0.0.1:" + std::to_string(run.httpPort) + "/", "opened\n"));
  EXPECT_TRUE(browser.step("tiles 16", "tiles 16\n"));
  signalBoxes(boxes, SIGCONT);
  EXPECT_TRUE(browser.step("advances", "advances "));
  const std::string shot = std::string(PADLOAD_BINARY_DIR) + "/padstation-page-16-ports.png";
  EXPECT_TRUE(browser.step("shot " + shot, "shot\n"));
  EXPECT_TRUE(readFile(shot).starts_with("\x89PNG"));
  run.station.exitCode(kLimitMs);
  for (auto& b : boxes) b.exitCode(kLimitMs);
}

// 64 ports on a 1280x800 screen: every tile in sight at once (the page
// fed by hand, in this process).
TEST(PadstationBrowser, SixtyFourPortsFitTheScreen) {
  std::string error;
  auto page = padstation::PageOutput::start({}, error);
  ASSERT_TRUE(page) << error;
  padstation::StationInfo info;
  info.station = "line-7";
  for (size_t i = 0; i < 64; ++i) {
    padstation::PortView p;
    p.index = i;
    p.label = "/dev/serial/by-id/usb-adapter-" + std::to_string(i) + "-if00-port0";
    p.device = "/dev/ttyUSB" + std::to_string(i);
    p.adapter = "0403:6001 A" + std::to_string(1000 + i);
    p.box = 3;
    p.busy = i % 3 != 0;
    p.phase = p.busy ? "transfer" : "failed";
    p.percent = p.busy ? int(i) : -1;
    p.bytesPerSecond = 11400;
    p.ok = 2;
    p.failed = p.busy ? 0 : 1;
    if (!p.busy) {
      p.lastResult = "failed";
      p.lastCatalogue = "13: WaitFor error  536870919";
      p.lastExplanation = "padload: the box reported an error";
      p.lastBoxWords = "ERROR: flash programming failed";
    }
    info.ports.push_back(p);
  }
  page->started(info);
  Browser browser;
  ASSERT_TRUE(browser.step("open http://127.0.0.1:" + std::to_string(page->port()) + "/", "opened\n"));
  EXPECT_TRUE(browser.step("tiles 64", "tiles 64\n"));
  EXPECT_TRUE(browser.step("fits", "fits\n"));
  EXPECT_TRUE(browser.step("shot " + std::string(PADLOAD_BINARY_DIR) + "/padstation-page-64-ports.png", "shot\n"));
  page->ending(0);
}

}  // namespace
}  // namespace padload::test
