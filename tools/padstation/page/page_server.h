#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "page_model.h"

namespace httplib {
class Server;
}

namespace padstation {

// Where the page is served and who may see it.
struct PageServerSettings {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port (tests)
  // Asked for by every request where not empty: as `?token=` once (the page
  // then keeps it in a cookie) or as the cookie.
  std::string token;
  // Connections served at once, each on its own thread (an open page holds
  // one for its event stream); more wait until one ends.
  size_t maxConnections = 200;
  // A client that sends nothing (or takes nothing) for this long is closed.
  int ioTimeoutSeconds = 5;
  // An event stream says it is alive at least this often (a comment line),
  // so a vanished browser is noticed.
  int keepAliveMs = 15000;
};

// "ADDRESS:PORT" or "PORT" of --http; false on a mistake.
bool parseHttpAddress(const std::string& text, std::string& address, int& port);
// A loopback address: 127.0.0.0/8, ::1, localhost.
bool isLoopbackAddress(const std::string& address);
// The token file's first line; false (and `error`) where it cannot be read or is empty.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);
// Where and for whom --http [ADDRESS:]PORT and --http-token FILE (may be
// empty) serve the page: a page on an address other than loopback is never
// served without a token. False (and `error`) on a mistake.
bool pageSettingsFromOptions(const std::string& http, const std::string& tokenFile, PageServerSettings& page,
                             std::string& error);

// The page's server: the page itself (its files built into the program),
// `/api/ports`, `/api/records?since=SEQ` and `/api/events` (server-sent
// events) over a PageModel. Read-only: nothing it receives reaches the
// station. It runs on threads of its own.
class PageServer {
public:
  PageServer(PageModel& model, PageServerSettings settings);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds and starts serving; false (and `error`) when the address cannot be bound.
  bool start(std::string& error);
  // The port bound (the one asked for, or the one found for 0).
  int port() const { return port_; }
  // Stops serving. With `graceMs`, the open event streams first get the
  // latest state (for at most that long, and never more than
  // kReadersGraceMs: a page that does not read is not waited for longer).
  void stop(unsigned graceMs = 0);
  static constexpr unsigned kReadersGraceMs = 2000;

private:
  bool allowed(const std::string& query, const std::string& cookie) const;

  PageModel& model_;
  PageServerSettings settings_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

}  // namespace padstation
