// The station's page: its JSON, its model (latest state per port, the last
// rows) and its server against real sockets, hostile clients among them.
// The raw clients use the library's own socket calls, which are the same on
// Linux and Windows.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "page_output.h"
#include "core/view_json.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows: no signal on a closed connection anyway
#endif

namespace padstation {
namespace {

using httplib::detail::close_socket;

// A client's connection; a receive that waits `readLimitMs` ends as if the
// peer had closed. `receiveBuffer` (bytes) where not 0.
socket_t connectTo(int port, int receiveBuffer = 0, int readLimitMs = 20000) {
  httplib::Error error = httplib::Error::Success;
  const auto options = [receiveBuffer](socket_t sock) {
    if (receiveBuffer > 0)
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  };
  const socket_t sock = httplib::detail::create_client_socket("127.0.0.1", "", port, AF_INET, false, options, 20, 0,
                                                              readLimitMs / 1000, (readLimitMs % 1000) * 1000, 20, 0,
                                                              "", error);
  EXPECT_NE(sock, INVALID_SOCKET) << httplib::to_string(error);
  return sock;
}

void sendAll(socket_t sock, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = httplib::detail::send_socket(sock, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed it: what the test wants to see
    at += size_t(n);
  }
}

// Reads until `text` arrived (true) or the peer closed or the connection's
// read limit passed (false).
bool readUntil(socket_t sock, const std::string& text, std::string& got) {
  while (got.find(text) == std::string::npos) {
    char buffer[8192];
    const ssize_t n = httplib::detail::read_socket(sock, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ADD_FAILURE() << "no \"" << text << "\"; got:\n" << got.substr(0, 2000);
      return false;
    }
    got.append(buffer, size_t(n));
  }
  return true;
}

StationInfo station(size_t ports) {
  StationInfo info;
  info.station = "bench-3";
  info.startedUtc = "2026-12-13T10:00:00Z";
  for (size_t i = 0; i < ports; ++i) {
    PortView p;
    p.index = i;
    p.label = "/dev/ttyUSB" + std::to_string(i);
    p.device = p.label;
    p.phase = "starting";
    info.ports.push_back(p);
  }
  return info;
}

TEST(PageJson, AnyTextStaysOneValueAndComesBack) {
  PortView p;
  p.index = 7;
  p.label = "/dev/serial/by-id/usb-\"odd\"";
  p.percent = 42;
  p.bytesPerSecond = 11520.5;
  p.lastResult = "failed";
  // A box's words may hold quotes, control bytes and bytes that are no UTF-8.
  p.lastBoxWords = std::string("ERROR: \"x\"\\\n\t\x01\x7f", 15) + "\xff\xc3(" + "\xc3\xa4";
  const std::string json = portJson(p).text();
  EXPECT_NE(json.find(R"("lastBoxWords":"ERROR: \"x\"\\\n\t\u0001\u007f\ufffd\ufffd(ä")"), std::string::npos) << json;
  PortView back;
  ASSERT_TRUE(portFromJson(json, back));
  EXPECT_EQ(back.index, 7u);
  EXPECT_EQ(back.label, p.label);
  EXPECT_EQ(back.percent, 42);
  EXPECT_DOUBLE_EQ(back.bytesPerSecond, 11520.5);
  EXPECT_EQ(back.lastBoxWords, std::string("ERROR: \"x\"\\\n\t\x01\x7f", 15) + "\xef\xbf\xbd\xef\xbf\xbd(\xc3\xa4");
  BoxRow r;
  r.rowId = "bench-3/2026-12-13T10:00:00Z/COM3/2";
  r.box = 2;
  r.durationMs = 81234;
  BoxRow rb;
  ASSERT_TRUE(rowFromJson(rowJson(r).text(), rb));
  EXPECT_EQ(rb.rowId, r.rowId);
  EXPECT_EQ(rb.box, 2);
  EXPECT_EQ(rb.durationMs, 81234);
}

TEST(PageModelTest, AReaderSkipsToTheLatestStateAndTheLastRows) {
  PageModel model;
  model.station(station(3));
  std::atomic<bool> stop{false};
  PageModel::Cursor c;
  const std::string first = model.eventsSince(c, 0, stop);
  EXPECT_EQ(first.rfind("event: reset\n", 0), 0u);
  EXPECT_NE(first.find("\"label\":\"/dev/ttyUSB2\""), std::string::npos);

  // Port 1 changes a thousand times while the reader is away: it hears of
  // it once, in its last state, and of no other port.
  PortView p = station(3).ports[1];
  for (int i = 0; i <= 1000; ++i) {
    p.bytesSent = i;
    model.port("bench-3", p);
  }
  for (int box = 1; box <= 60; ++box) {
    BoxRow r;
    r.rowId = "row" + std::to_string(box);
    r.result = box % 2 ? "ok" : "failed";
    model.row(r);
  }
  const std::string next = model.eventsSince(c, 0, stop);
  size_t ports = 0;
  for (size_t at = 0; (at = next.find("event: port\n", at)) != std::string::npos; ++at) ++ports;
  EXPECT_EQ(ports, 1u) << next;
  EXPECT_NE(next.find("\"bytesSent\":1000,"), std::string::npos);
  EXPECT_EQ(next.find("\"bytesSent\":999,"), std::string::npos);
  // The last 50 rows, from row 11.
  EXPECT_EQ(next.find("\"rowId\":\"row10\""), std::string::npos);
  EXPECT_NE(next.find("\"rowId\":\"row11\""), std::string::npos);
  EXPECT_NE(next.find("\"rowId\":\"row60\""), std::string::npos);
  // Nothing new: nothing (after the wait).
  EXPECT_EQ(model.eventsSince(c, 0, stop), "");

  const std::string rows = model.recordsJson(58);
  EXPECT_EQ(rows.find("row58"), std::string::npos);
  EXPECT_NE(rows.find("\"rowId\":\"row59\""), std::string::npos);
  EXPECT_NE(rows.find("\"rowId\":\"row60\""), std::string::npos);
}

class PageServerTest : public ::testing::Test {
protected:
  std::unique_ptr<PageOutput> start(PageServerSettings s = {}) {
    s.port = 0;
    std::string error;
    auto out = PageOutput::start(s, error);
    EXPECT_TRUE(out) << error;
    return out;
  }
};

TEST_F(PageServerTest, ThePageItsFilesAndItsJson) {
  auto out = start();
  ASSERT_TRUE(out);
  out->started(station(2));
  BoxRow r;
  r.rowId = "bench-3/x/ttyUSB1/1";
  r.result = "failed";
  out->recorded(r);
  httplib::Client client("127.0.0.1", out->port());
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/", 200, "text/html", "<script src=\"page.js\">"},
      {"/page.js", 200, "text/javascript", "EventSource"},
      {"/page.css", 200, "text/css", "grid-template-columns"},
      {"/api/ports", 200, "application/json", "\"label\":\"/dev/ttyUSB1\""},
      {"/api/records?since=0", 200, "application/json", "\"rowId\":\"bench-3/x/ttyUSB1/1\""},
      {"/api/records?since=1", 200, "application/json", "{\"rows\":[]}"},
      {"/etc/passwd", 404, "", ""},
      {"/../index.html", 404, "", ""},
  };
  for (const auto& c : cases) {
    const auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path << ": " << res->body.substr(0, 300);
  }
  // Read-only: nothing is taken but GET.
  const auto post = client.Post("/api/ports", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST_F(PageServerTest, ATokenOnceInTheAddressThenTheCookie) {
  PageServerSettings s;
  s.token = "s3cret-line-7";
  auto out = start(s);
  ASSERT_TRUE(out);
  httplib::Client client("127.0.0.1", out->port());
  for (const char* path : {"/", "/api/ports", "/api/events", "/api/records?since=0", "/?token=s3cret-line-8",
                           "/?token=s3cret-line-"}) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "") << path;
  }
  const auto first = client.Get("/?token=s3cret-line-7");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("padstation_token=s3cret-line-7;", 0), 0u) << cookie;
  const auto later = client.Get("/api/ports", {{"Cookie", "theme=dark; padstation_token=s3cret-line-7"}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// A second station asked for a port the first one serves on is refused
// there, never let share it (and take some of its connections).
TEST(PageServerPort, ASecondServerOnTheSamePortIsRefused) {
  std::string error;
  auto first = PageOutput::start({}, error);
  ASSERT_TRUE(first) << error;
  PageServerSettings same;
  same.port = first->port();
  auto second = PageOutput::start(same, error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find(":" + std::to_string(first->port()) + ": cannot listen there"), std::string::npos) << error;
  first->started(station(1));
  httplib::Client client("127.0.0.1", first->port());
  for (int i = 0; i < 8; ++i) {
    const auto res = client.Get("/api/ports");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"label\":\"/dev/ttyUSB0\""), std::string::npos) << res->body;
  }
}

TEST(PageAddress, HttpOptionValues) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
    bool loopback;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080, true},       {"0.0.0.0:80", true, "0.0.0.0", 80, false},
      {"[::1]:8080", true, "::1", 8080, true},       {"localhost:9000", true, "localhost", 9000, true},
      {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
      {"0", false, "", 0, false},                    {"http", false, "", 0, false},
      {":8080", false, "", 0, false},                {"1.2.3.4:70000", false, "", 0, false},
  };
  for (const auto& c : cases) {
    std::string address;
    int port = 0;
    EXPECT_EQ(parseHttpAddress(c.text, address, port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(isLoopbackAddress(address), c.loopback) << c.text;
  }
}

// The station hands states over while a hundred pages are open and never
// read, a client sends one header forever, another a 1 MB request line,
// another asks for what is not there: every call of the output returns
// (the test would hang otherwise), a reader that reads gets the latest
// state, and a new client is answered.
TEST_F(PageServerTest, HostileAndStalledClientsNeverHoldTheStation) {
  PageServerSettings s;
  s.ioTimeoutSeconds = 2;
  auto out = start(s);
  ASSERT_TRUE(out);
  const StationInfo info = station(64);
  out->started(info);

  std::vector<socket_t> stalled;
  for (int i = 0; i < 100; ++i) {
    // A small receive buffer: the server's writes to it fill up at once.
    const socket_t sock = connectTo(out->port(), 4096);
    sendAll(sock, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    stalled.push_back(sock);
  }
  const socket_t endless = connectTo(out->port(), 0, 50);
  sendAll(endless, "GET / HTTP/1.1\r\nHost: x\r\n");
  std::atomic<bool> stopHeaders{false};
  std::thread headers([&] {
    for (int i = 0; !stopHeaders; ++i) {
      sendAll(endless, "X-More-" + std::to_string(i) + ": " + std::string(100, 'h') + "\r\n");
      char answer;
      if (httplib::detail::read_socket(endless, &answer, 1, 0) >= 0) break;  // answered or closed
    }
  });
  const socket_t longLine = connectTo(out->port());
  std::thread line([&] { sendAll(longLine, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"); });

  // The station's calls, while all of that goes on.
  PortView p = info.ports[5];
  p.busy = true;
  p.phase = "transfer";
  for (int i = 0; i < 20000; ++i) {
    p.percent = i % 100;
    p.bytesSent = i;
    out->event(p, "{}");
  }
  BoxRow r;
  r.rowId = "bench-3/x/ttyUSB5/1";
  out->recorded(r);

  // Still answered: the page, an unknown path, a reader of the events who
  // gets the latest state.
  httplib::Client client("127.0.0.1", out->port());
  const auto ports = client.Get("/api/ports");
  ASSERT_TRUE(ports);
  EXPECT_NE(ports->body.find("\"bytesSent\":19999,"), std::string::npos);
  const auto unknown = client.Get("/no/such/page");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  const socket_t reader = connectTo(out->port());
  sendAll(reader, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(readUntil(reader, "\"bytesSent\":19999,", got));
  EXPECT_TRUE(readUntil(reader, "\"rowId\":\"bench-3/x/ttyUSB5/1\"", got));
  p.bytesSent = 20000;
  out->event(p, "{}");
  EXPECT_TRUE(readUntil(reader, "\"bytesSent\":20000,", got));

  // The 1 MB line is refused, not taken in.
  line.join();
  std::string refused;
  readUntil(longLine, "\r\n", refused);
  EXPECT_EQ(refused.rfind("HTTP/1.1 414", 0), 0u) << refused.substr(0, 200);

  stopHeaders = true;
  headers.join();
  for (socket_t sock : stalled) close_socket(sock);
  for (socket_t sock : {endless, longLine, reader}) close_socket(sock);
  out->ending(0);
}

// A station that ends right after a box's result: the pages open get that
// result before their streams close, beside a page that reads nothing.
TEST_F(PageServerTest, OpenPagesGetTheLastStateBeforeTheStationEnds) {
  auto out = start();
  ASSERT_TRUE(out);
  const StationInfo info = station(2);
  out->started(info);
  const socket_t reader = connectTo(out->port());
  sendAll(reader, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  ASSERT_TRUE(readUntil(reader, "\"label\":\"/dev/ttyUSB1\"", got));
  const socket_t silent = connectTo(out->port(), 4096);
  sendAll(silent, "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");

  PortView p = info.ports[1];
  p.lastResult = "failed";
  p.lastBoxWords = "ERROR: flash";
  out->event(p, "{}");
  out->ending(10000);
  EXPECT_TRUE(readUntil(reader, "\"lastBoxWords\":\"ERROR: flash\"", got));
  close_socket(reader);
  close_socket(silent);
}

}  // namespace
}  // namespace padstation
