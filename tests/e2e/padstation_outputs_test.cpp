// A whole station with its page and MQTT on: four ports, one failing box,
// a real broker and an independent client, the page's JSON and events read
// over HTTP while the station runs.

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "boxsim_link.h"
#include "e2e_paths.h"
#include "mqtt_broker.h"
#include "mqtt_output.h"
#include "pad_images.h"
#include "process.h"
#include "station_page.h"
#include "test_files.h"

namespace padload::test {
namespace {

constexpr int kLimitMs = 60000;

std::string writeImage(const TempDir& dir) {
  const std::string path = dir.path("image.pad");
  const std::vector<uint32_t> sections = {3000, 9000};
  writeFile(path, makePad(makeSectionedPayload(0x180002, sections, 5), 5, 0x10, 0x180002));
  return path;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PadstationOutputs, FourPortsOneFailingBoxOnThePageAndOnMqtt) {
  TempDir dir;
  const std::string image = writeImage(dir);
  MqttBroker broker(dir);
  ASSERT_TRUE(broker.running());
  MqttSubscriber sub(broker);
  // One box per port; the first one's transfer paced at 19200 Bd (over
  // 6 s), so the page is there when its reader comes.
  std::vector<Process> boxes;
  for (const char* name : {"tty-a", "tty-b", "tty-c", "tty-d"}) {
    std::vector<std::string> extra;
    if (std::string(name) == "tty-a") extra = {"--line-rate", "19200"};
    if (std::string(name) == "tty-c") extra = {"--error-instead-of", "finished"};
    boxes.push_back(startBoxOnLink(dir, name, extra, kLimitMs));
  }
  auto run = startWithPage([&](int port) {
    return Process({"/usr/bin/env", "-C", dir.path(""), kPadstation, "--update", kUpdate, "--station", "bench 1",
                    "--boxes", "1", "--csv", dir.path("log.csv"), "--http", "127.0.0.1:" + std::to_string(port),
                    "--mqtt", broker.url(), image, dir.path("tty-a"), dir.path("tty-b"), dir.path("tty-c"), "COM4"},
                   {"PADLOAD_COM4=" + dir.path("tty-d")});
  });
  ASSERT_GT(run.httpPort, 0);
  // The page's event stream from now to the station's end: every port and
  // row, as they were and as they came.
  const std::string events = httpGet(run.httpPort, "/api/events").body;
  EXPECT_EQ(run.station.exitCode(kLimitMs), 1) << run.station.err;
  for (auto& b : boxes) b.exitCode(kLimitMs);

  // (chunked: chunk sizes between the events)
  EXPECT_EQ(events.find("event: reset\n"), events.find("event: ")) << events.substr(0, 300);
  EXPECT_NE(events.find("\"station\":\"bench 1\""), std::string::npos);
  EXPECT_NE(events.find("\"ok\":3,\"failed\":1,\"interrupted\":0"), std::string::npos) << events;
  EXPECT_NE(events.find("\"phase\":\"transfer\""), std::string::npos);
  EXPECT_NE(events.find("\"lastBoxWords\":\"ERROR: flash programming failed\""), std::string::npos);
  EXPECT_EQ(countOf(events, "event: row\n"), 4u) << events;
  EXPECT_NE(run.station.out.find("padstation: page http://127.0.0.1:" + std::to_string(run.httpPort) + "/"),
            std::string::npos)
      << run.station.out;

  ASSERT_TRUE(sub.waitFor("padload/bench_1/online false"));
  const std::string m = sub.messages();
  EXPECT_EQ(m.find("padload/bench_1/online true\n"), 0u) << m;
  const std::string tty = padstation::topicSafe(dir.path("tty-"));
  for (const std::string& port : {tty + "a", tty + "b", tty + "c", std::string("COM4")}) {
    EXPECT_NE(m.find("padload/bench_1/" + port + "/event {\"event\":\"result\""), std::string::npos) << port << m;
    EXPECT_NE(m.find("padload/bench_1/" + port + "/event {\"event\":\"progress\""), std::string::npos) << port;
    EXPECT_NE(m.find("padload/bench_1/" + port + "/state {\"index\":"), std::string::npos) << port;
  }
  EXPECT_EQ(countOf(m, "padload/bench_1/record {"), 4u);
  EXPECT_EQ(countOf(m, "\"result\":\"ok\",\"catalogue\""), 3u) << m;
  EXPECT_NE(m.find("\"result\":\"failed\",\"catalogue\":\"13: WaitFor error  536870919\",\"explanation\":\"padload: "
                   "the box reported an error\",\"boxWords\":\"ERROR: flash programming failed\""),
            std::string::npos)
      << m;
  // The last word is the station's own: offline.
  EXPECT_EQ(m.substr(m.size() - std::string("padload/bench_1/online false\n").size()), "padload/bench_1/online false\n");
}

// Refused before anything is made: no log, no record left behind.
TEST(PadstationOutputs, APageOnAnotherAddressNeedsAToken) {
  TempDir dir;
  const std::string image = writeImage(dir);
  Process station({"/usr/bin/env", "-C", dir.path(""), kPadstation, "--update", kUpdate, "--http", "0.0.0.0:1", image,
                   dir.path("tty-x")});
  EXPECT_EQ(station.exitCode(kLimitMs), 2);
  EXPECT_NE(station.err.find("needs --http-token FILE"), std::string::npos) << station.err;
  for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
    EXPECT_EQ(entry.path().string(), image) << "left behind";
}

}  // namespace
}  // namespace padload::test
