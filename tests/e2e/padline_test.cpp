// padline, the line's page: two stations publishing on one real broker
// (their MQTT outputs fed by hand), one page with both, a station that
// goes away greyed with the time it was last seen; in a real browser too.

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "e2e_paths.h"
#include "mqtt_broker.h"
#include "mqtt_output.h"
#include "process.h"
#include "station_page.h"
#include "test_files.h"

namespace padload::test {
namespace {

constexpr int kLimitMs = 60000;
const std::string kPadline = kBinaryDir + "/tools/padstation/line/padline";
const std::string kBrowserScript = std::string(PADLOAD_SOURCE_DIR) + "/tests/e2e/page_browser.py";

std::unique_ptr<padstation::MqttOutput> stationOn(const MqttBroker& broker, const std::string& name) {
  padstation::MqttSettings s;
  std::string error;
  EXPECT_TRUE(padstation::parseMqttUrl(broker.url(), s, error));
  s.station = name;
  auto out = padstation::MqttOutput::start(s, error);
  EXPECT_TRUE(out) << error;
  padstation::StationInfo info;
  info.station = name;
  for (size_t i = 0; i < 2; ++i) {
    padstation::PortView p;
    p.index = i;
    p.label = "/dev/ttyUSB" + std::to_string(i);
    p.device = p.label;
    p.phase = "transfer";
    p.busy = true;
    p.percent = 30;
    p.ok = int(i) + 1;
    info.ports.push_back(p);
  }
  out->started(info);
  return out;
}

// Asks for the page's `path` until `text` is in it `times` times (what the
// broker passes on comes on padline's own time).
bool pageShows(int port, const std::string& text, int times = 1, const std::string& path = "/api/ports") {
  for (int attempt = 0; attempt < 300; ++attempt) {
    const auto ports = httpGet(port, path);
    size_t n = 0;
    for (size_t at = ports.body.find(text); at != std::string::npos; at = ports.body.find(text, at + 1)) ++n;
    if (n >= size_t(times)) return true;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 100);
  }
  ADD_FAILURE() << "no " << times << " x " << text << " on the line's page: " << httpGet(port, path).body;
  return false;
}

TEST(Padline, TwoStationsOnOnePageAndOneGoneGreyed) {
  TempDir dir;
  MqttBroker broker(dir);
  ASSERT_TRUE(broker.running());
  auto a = stationOn(broker, "line-a");
  auto b = stationOn(broker, "line-b");
  MqttSubscriber sub(broker, "padload/+/online");
  ASSERT_TRUE(sub.waitFor(" true", 2));
  auto line = startWithPage([&](int port) {
    return Process({kPadline, "--mqtt", broker.url(), "--http", "127.0.0.1:" + std::to_string(port)});
  });
  ASSERT_GT(line.httpPort, 0);
  // The retained states and online flags of both.
  EXPECT_TRUE(pageShows(line.httpPort, "\"label\":\"/dev/ttyUSB1\"", 2));
  EXPECT_TRUE(pageShows(line.httpPort, "\"online\":true", 2));
  const auto ports = httpGet(line.httpPort, "/api/ports").body;
  EXPECT_NE(ports.find("{\"station\":\"line-a\""), std::string::npos) << ports;
  EXPECT_NE(ports.find("{\"station\":\"line-b\""), std::string::npos) << ports;
  EXPECT_NE(ports.find("\"ok\":3,"), std::string::npos) << ports;  // each station's counts

  Process browser({"/usr/bin/python3", kBrowserScript});
  browser.type("open http://127.0.0.1:" + std::to_string(line.httpPort) + "/\ntiles 4\n");
  EXPECT_TRUE(browser.collect("tiles 4\n", kLimitMs)) << browser.out;
  // A row reaches the line's page.
  padstation::BoxRow row;
  row.rowId = "line-a/x/ttyUSB0/1";
  row.station = "line-a";
  row.result = "ok";
  a->recorded(row);
  EXPECT_TRUE(pageShows(line.httpPort, "\"rowId\":\"line-a/x/ttyUSB0/1\"", 1, "/api/records?since=0"));

  // Station b ends: greyed, with when it was last seen.
  b->ending(5000);
  EXPECT_TRUE(pageShows(line.httpPort, "\"online\":false"));
  browser.type("offline line-b\n");
  EXPECT_TRUE(browser.collect("offline line-b\n", kLimitMs)) << browser.out;
  EXPECT_EQ(browser.out.find("error:"), std::string::npos) << browser.out;
  browser.closeInput();
  browser.exitCode(kLimitMs);
  a->ending(5000);
}

}  // namespace
}  // namespace padload::test
