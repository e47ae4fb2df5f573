// padline, the line's page: two stations publishing on one real broker
// (their MQTT outputs fed by hand), one page with both, a station that
// goes away greyed with the time it was last seen; in a real browser too.
// With --record, the line's PostgreSQL record (a server of the test's own)
// lists every station's rows on the same page, each row once whether it
// came over MQTT, from the record or both.

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "e2e_paths.h"
#include "mqtt_broker.h"
#include "mqtt_output.h"
#include "postgres_server.h"
#include "process.h"
#include "record_rows.h"
#include "record_server.h"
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

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Asks for the page's `path` until `text` is in it `times` times (what the
// broker passes on comes on padline's own time).
bool pageShows(int port, const std::string& text, int times = 1, const std::string& path = "/api/ports") {
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (occurrences(httpGet(port, path).body, text) >= size_t(times)) return true;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 100);
  }
  ADD_FAILURE() << "no " << times << " x " << text << " on the line's page: " << httpGet(port, path).body;
  return false;
}

std::string idOf(const padstation::BoxRow& row) { return "\"rowId\":\"" + row.rowId + "\""; }

void sendToRecord(const PostgresServer& pg, const std::vector<padstation::BoxRow>& rows) {
  padstation::record::ServerRecord server(pg.connection());
  std::string error;
  ASSERT_TRUE(server.connect(error)) << error;
  ASSERT_TRUE(server.send(rows, error)) << error;
}

// A password in the record's address is refused before anything starts,
// as the station refuses it.
TEST(Padline, RecordAddressWithPasswordRefused) {
  for (const std::string& address :
       {std::string("postgresql://padload:secret@localhost/postgres"), std::string("host=/tmp dbname=x password=secret")}) {
    Process line({kPadline, "--mqtt", "mqtt://127.0.0.1:1", "--http", "127.0.0.1:1", "--record", address});
    EXPECT_EQ(line.exitCode(kLimitMs), 2) << address;
    EXPECT_NE(line.err.find("padline: --record: the server's address carries a password"), std::string::npos) << line.err;
  }
}

// The record is down when padline starts: said once, the page goes on
// with what MQTT brings; when the server is back, the rows of both
// stations (only one of them on MQTT) are listed, each once, however the
// two sources overlap.
TEST(Padline, RecordRowsOfEveryStationOnceBesideMqtt) {
  TempDir dir;
  MqttBroker broker(dir);
  ASSERT_TRUE(broker.running());
  PostgresServer pg;
  ASSERT_TRUE(pg.ok());
  std::vector<padstation::BoxRow> stored;
  for (const std::string station : {"line-a", "line-b"})
    for (int box = 1; box <= 3; ++box) stored.push_back(recordRow(box, station));
  sendToRecord(pg, stored);
  ASSERT_TRUE(pg.stop());

  auto a = stationOn(broker, "line-a");
  MqttSubscriber sub(broker, "padload/+/online");
  ASSERT_TRUE(sub.waitFor(" true", 1));
  auto line = startWithPage([&](int port) {
    return Process({kPadline, "--mqtt", broker.url(), "--http", "127.0.0.1:" + std::to_string(port), "--record",
                    pg.connection()});
  });
  ASSERT_GT(line.httpPort, 0);
  const std::string records = "/api/records?since=0";
  const std::string down = "the page goes on without the record's rows";
  ASSERT_TRUE(line.station.collectErr(down, kLimitMs)) << line.station.err;
  EXPECT_NE(line.station.err.find("padline: the server " + pg.connection() + ": "), std::string::npos) << line.station.err;
  // MQTT goes on: a row of the record comes over MQTT first.
  a->recorded(stored[1]);
  EXPECT_TRUE(pageShows(line.httpPort, idOf(stored[1]), 1, records));
  EXPECT_TRUE(pageShows(line.httpPort, "\"label\":\"/dev/ttyUSB1\"", 1));

  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(line.station.collectErr("padline: the record " + pg.connection() + " is read again", kLimitMs))
      << line.station.err;
  for (const auto& row : stored) EXPECT_TRUE(pageShows(line.httpPort, idOf(row), 1, records));
  // A row of the record comes over MQTT after it, then a row of MQTT's own.
  a->recorded(stored[2]);
  const auto mqttOnly = recordRow(10, "line-a");
  a->recorded(mqttOnly);
  EXPECT_TRUE(pageShows(line.httpPort, idOf(mqttOnly), 1, records));
  // The MQTT row reaches the record too, with a new row of the other
  // station in the same statement: once that shows, the record was read
  // again with everything in it.
  const auto later = recordRow(11, "line-b");
  sendToRecord(pg, {mqttOnly, later});
  EXPECT_TRUE(pageShows(line.httpPort, idOf(later), 1, records));

  const std::string body = httpGet(line.httpPort, records).body;
  stored.push_back(mqttOnly);
  stored.push_back(later);
  for (const auto& row : stored) EXPECT_EQ(occurrences(body, idOf(row)), 1u) << row.rowId << " in " << body;
  EXPECT_EQ(occurrences(line.station.err, down), 1u) << line.station.err;
  a->ending(5000);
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
