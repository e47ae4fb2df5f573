// The station's MQTT output against a real broker (mosquitto), read by an
// independent client (mosquitto_sub): topics, payloads, retained states,
// the last will, and a broker that is away at start or goes away mid-run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mqtt_broker.h"
#include "mqtt_output.h"
#include "test_files.h"

namespace padstation {
namespace {

using padload::test::MqttBroker;
using padload::test::MqttSubscriber;
using padload::test::TempDir;

StationInfo twoPorts() {
  StationInfo info;
  info.station = "line 4/a";
  info.startedUtc = "2026-12-13T10:00:00Z";
  for (const char* label : {"/dev/ttyUSB0", "COM3"}) {
    PortView p;
    p.index = info.ports.size();
    p.label = label;
    p.device = label;
    p.phase = "starting";
    info.ports.push_back(p);
  }
  return info;
}

BoxRow failedRow(int box) {
  BoxRow r;
  r.rowId = "line 4/a/2026-12-13T10:00:00Z/COM3/" + std::to_string(box);
  r.station = "line 4/a";
  r.port = "COM3";
  r.box = box;
  r.result = "failed";
  r.catalogue = "13: WaitFor error  5368";
  r.boxWords = "ERROR: \"flash\" busy";
  return r;
}

std::unique_ptr<MqttOutput> startOutput(const MqttBroker& broker) {
  MqttSettings s;
  std::string error;
  EXPECT_TRUE(parseMqttUrl(broker.url(), s, error)) << error;
  s.station = "line 4/a";
  auto out = MqttOutput::start(s, error);
  EXPECT_TRUE(out) << error;
  return out;
}

TEST(MqttNames, UrlsAndTopicLevels) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"mqtt://broker", true, "broker", 1883, false},  {"mqtt://10.0.0.5:1884", true, "10.0.0.5", 1884, false},
      {"mqtts://broker.lan", true, "broker.lan", 8883, true}, {"mqtt://[::1]:1900", true, "::1", 1900, false},
      {"http://broker", false, "", 0, false},           {"mqtt://broker:x", false, "", 0, false},
      {"mqtt://", false, "", 0, false},                 {"mqtt://user@broker", false, "", 0, false},
  };
  for (const auto& c : cases) {
    MqttSettings s;
    std::string error;
    EXPECT_EQ(parseMqttUrl(c.url, s, error), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(s.host, c.host) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
    EXPECT_EQ(s.tls, c.tls) << c.url;
  }
  EXPECT_EQ(topicSafe("/dev/ttyUSB0"), "dev_ttyUSB0");
  EXPECT_EQ(topicSafe("/dev/serial/by-id/usb-FTDI_x+y#z-if00"), "dev_serial_by-id_usb-FTDI_x_y_z-if00");
  EXPECT_EQ(topicSafe("line 4/a"), "line_4_a");
  EXPECT_EQ(topicSafe("///"), "_");
  // Two names that meet in one topic level stay two ports.
  std::vector<PortView> ports(3);
  ports[0].label = "/dev/a+b";
  ports[1].label = "/dev/a#b";
  ports[2].label = "dev_a_b";
  EXPECT_EQ(portTopics(ports), (std::vector<std::string>{"dev_a_b", "dev_a_b-2", "dev_a_b-3"}));
}

TEST(MqttOutputBroker, EveryMessageOfARunAndTheStatesRetained) {
  TempDir dir;
  MqttBroker broker(dir);
  ASSERT_TRUE(broker.running());
  MqttSubscriber sub(broker);
  auto out = startOutput(broker);
  ASSERT_TRUE(out);
  ASSERT_TRUE(sub.waitFor("padload/line_4_a/online true"));

  StationInfo info = twoPorts();
  out->started(info);
  PortView p = info.ports[1];
  p.busy = true;
  p.box = 1;
  p.phase = "transfer";
  p.percent = 40;
  out->event(p, R"({"event":"progress","percent":40})");
  p.busy = false;
  p.phase = "failed";
  p.percent = -1;
  p.failed = 1;
  p.lastResult = "failed";
  p.lastBoxWords = "ERROR: \"flash\" busy";
  out->event(p, R"({"event":"result","result":"failed"})");
  out->recorded(failedRow(1));

  ASSERT_TRUE(sub.waitFor("padload/line_4_a/record "));
  ASSERT_TRUE(sub.waitFor("\"lastResult\":\"failed\""));
  const std::string m = sub.messages();
  EXPECT_NE(m.find("padload/line_4_a/COM3/event {\"event\":\"progress\",\"percent\":40}\n"), std::string::npos) << m;
  EXPECT_NE(m.find("padload/line_4_a/COM3/event {\"event\":\"result\",\"result\":\"failed\"}\n"), std::string::npos) << m;
  EXPECT_NE(m.find("padload/line_4_a/dev_ttyUSB0/state {\"index\":0,\"label\":\"/dev/ttyUSB0\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"lastBoxWords\":\"ERROR: \\\"flash\\\" busy\""), std::string::npos) << m;
  EXPECT_NE(m.find("padload/line_4_a/record {\"rowId\":\"line 4/a/2026-12-13T10:00:00Z/COM3/1\""), std::string::npos) << m;

  // A client that comes later is given each port's latest state and the
  // station online; events and rows are not retained.
  MqttSubscriber late(broker);
  ASSERT_TRUE(late.waitFor("padload/line_4_a/COM3/state {"));
  ASSERT_TRUE(late.waitFor("padload/line_4_a/dev_ttyUSB0/state {"));
  ASSERT_TRUE(late.waitFor("padload/line_4_a/online true"));
  EXPECT_NE(late.messages().find("\"phase\":\"failed\""), std::string::npos) << late.messages();
  EXPECT_EQ(late.messages().find("/event "), std::string::npos);
  EXPECT_EQ(late.messages().find("/record "), std::string::npos);

  // A station that ends says so itself.
  out->ending(5000);
  EXPECT_TRUE(sub.waitFor("padload/line_4_a/online false"));
  EXPECT_TRUE(out->summary().empty());
}

TEST(MqttOutputBroker, AStationKilledLeavesItsLastWill) {
  TempDir dir;
  MqttBroker broker(dir);
  ASSERT_TRUE(broker.running());
  MqttSubscriber sub(broker);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MqttSettings s;
    std::string error;
    parseMqttUrl(broker.url(), s, error);
    s.station = "killed";
    auto out = MqttOutput::start(s, error);
    for (;;) pause();
  }
  ASSERT_TRUE(sub.waitFor("padload/killed/online true"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(sub.waitFor("padload/killed/online false"));
}

TEST(MqttOutputBroker, ABrokerAwayAtStartOrMidRunNeverStopsTheStation) {
  TempDir dir;
  MqttBroker broker(dir);
  ASSERT_TRUE(broker.running());
  // The station reaches the broker through a gate, closed: away at start.
  padload::test::TcpGate gate(broker.port());
  MqttSettings s;
  std::string error;
  ASSERT_TRUE(parseMqttUrl(gate.url(), s, error));
  s.station = "line 4/a";
  s.reconnectDelayMaxSeconds = 1;
  auto out = MqttOutput::start(s, error);
  ASSERT_TRUE(out) << error;
  StationInfo info = twoPorts();
  out->started(info);
  PortView p = info.ports[0];
  // Everything the core hands over while the broker is away returns (the
  // test would hang otherwise): events dropped, the row kept.
  for (int i = 0; i < 5000; ++i) {
    p.percent = i % 100;
    out->event(p, R"({"event":"progress"})");
  }
  out->recorded(failedRow(1));

  MqttSubscriber sub(broker);
  gate.open();
  ASSERT_TRUE(sub.waitFor("padload/line_4_a/record {\"rowId\":\"line 4/a/2026-12-13T10:00:00Z/COM3/1\"", 1, 30000));
  ASSERT_TRUE(sub.waitFor("padload/line_4_a/dev_ttyUSB0/state {"));
  ASSERT_EQ(sub.messages().find("/event "), std::string::npos) << "events of the outage were queued";

  // The broker killed mid-run and started again on its port: the row made
  // meanwhile arrives, events resume.
  gate.close();
  broker.kill();
  out->recorded(failedRow(2));
  for (int i = 0; i < 100; ++i) out->event(p, R"({"event":"progress"})");
  ASSERT_TRUE(broker.restart());
  MqttSubscriber again(broker);
  gate.open();
  ASSERT_TRUE(again.waitFor("COM3/2\"", 1, 30000));
  // Rows go out only while connected: the next event goes out too.
  out->event(p, R"({"event":"progress","after":"restart"})");
  EXPECT_TRUE(again.waitFor("padload/line_4_a/dev_ttyUSB0/event {\"event\":\"progress\",\"after\":\"restart\"}"));
  EXPECT_TRUE(again.waitFor("padload/line_4_a/online true"));

  // The operator heard of each outage once, not per event, and of the
  // events dropped meanwhile.
  const auto notices = out->takeNotices();
  std::string all;
  for (const auto& n : notices) all += n + "\n";
  size_t away = 0, back = 0;
  for (const auto& n : notices) {
    away += n.find("goes on") != std::string::npos;
    back += n.find("connected to") != std::string::npos;
  }
  EXPECT_EQ(away, 2u) << all;
  EXPECT_EQ(back, 2u) << all;
  EXPECT_NE(all.find("5000 events were dropped meanwhile"), std::string::npos) << all;
  out->ending(2000);
}

}  // namespace
}  // namespace padstation
