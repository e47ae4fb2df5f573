/*
 * Serves the page's built-in files, the model's JSON and its event stream over cpp-httplib, with
 * an optional token. start sets time-outs, a socket option and a thread per connection, then
 * checks the token in a pre-routing handler before any route runs. It then registers the routes,
 * binds and runs listen_after_bind on thread_. Each /api/events connection registers a cursor and
 * keeps calling eventsSince until stopping_ is set or a write fails. stop lets readers catch up,
 * sets stopping_, wakes waiting readers, then stops and joins the server.
 */
#include "page_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>

#include "page_assets.h"
#include "platform/process/station_host.h"

namespace padstation {

namespace {

constexpr const char* kTokenCookie = "padstation_token";

// One thread per connection, at most `max` at once; connections beyond
// wait in arrival order until a thread is free. An open page holds its
// connection (and thread) for its event stream, so the library's fixed
// pool would let a few pages starve the rest.
class ConnectionThreads : public httplib::TaskQueue {
public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  ~ConnectionThreads() override { shutdown(); }

  // Finished threads are joined first, so threads_ does not grow. Once max_ threads run, the task
  // waits in waiting_ instead of getting a thread.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    reapLocked();
    if (running_ >= max_) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++running_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, fn = std::move(fn), done]() mutable { work(std::move(fn), *done); }), done});
  }

  // Swapping under the lock and joining outside it lets finishing threads still take mutex_ in
  // work; joining while holding it would deadlock against them.
  void shutdown() override {
    std::list<Worker> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& w : threads)
      if (w.thread.joinable()) w.thread.join();
  }

private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // A thread that finishes a connection takes the oldest waiting one instead of ending. Waiting
  // tasks therefore keep arrival order, and running_ counts threads rather than tasks.
  void work(std::function<void()> fn, std::atomic<bool>& done) {
    for (;;) {
      fn();
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        done = true;
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const size_t max_;
  std::mutex mutex_;
  size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
  std::list<Worker> threads_;
};

// Compares without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits the Cookie header on ';', drops leading spaces and returns the value after the first
// "name=" match, or "" when there is none. For "a=1; padstation_token=xyz" it returns "xyz".
std::string cookieValue(const std::string& cookies, const std::string& name) {
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(at, end - at);
    part.erase(0, part.find_first_not_of(' '));
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

void noCache(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

// Without a colon the whole text is the port and the address stays 127.0.0.1. Otherwise the last
// colon splits, so "[::1]:8080" gives ::1 and 8080. A port with trailing characters or outside
// 1..65535 fails.
bool parseHttpAddress(const std::string& text, std::string& address, int& port) {
  std::string portText = text;
  address = "127.0.0.1";
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    if (address.empty()) return false;
  }
  char* end = nullptr;
  const long n = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || n < 1 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

bool isLoopbackAddress(const std::string& a) {
  return a == "localhost" || a == "::1" || a.rfind("127.", 0) == 0;
}

// Only the first line counts. Trailing CR, spaces and tabs are trimmed, so a file saved with CRLF
// line ends still matches.
bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (token.empty()) {
    error = path + ": the first line (the token) is empty";
    return false;
  }
  return true;
}

bool pageSettingsFromOptions(const std::string& http, const std::string& tokenFile, PageServerSettings& page,
                             std::string& error) {
  if (!parseHttpAddress(http, page.address, page.port)) {
    error = "--http " + http + ": not [ADDRESS:]PORT";
    return false;
  }
  if (!tokenFile.empty() && !readTokenFile(tokenFile, page.token, error)) return false;
  if (page.token.empty() && !isLoopbackAddress(page.address)) {
    error = "--http " + http + ": a page on an address other than loopback needs --http-token FILE";
    return false;
  }
  return true;
}

PageServer::PageServer(PageModel& model, PageServerSettings settings)
    : model_(model), settings_(std::move(settings)), server_(std::make_unique<httplib::Server>()) {}

PageServer::~PageServer() { stop(); }

// With no token every request passes; otherwise either the ?token= parameter or the cookie must
// match it exactly.
bool PageServer::allowed(const std::string& query, const std::string& cookie) const {
  if (settings_.token.empty()) return true;
  return sameSecret(query, settings_.token) || sameSecret(cookie, settings_.token);
}

bool PageServer::start(std::string& error) {
  auto& s = *server_;
  const size_t maxConnections = settings_.maxConnections;
  // The library calls this factory for its task queue, so each connection gets its own thread, up
  // to maxConnections at once.
  s.new_task_queue = [maxConnections] { return new ConnectionThreads(maxConnections); };
  s.set_read_timeout(settings_.ioTimeoutSeconds, 0);
  s.set_write_timeout(settings_.ioTimeoutSeconds, 0);
  s.set_keep_alive_timeout(settings_.ioTimeoutSeconds);
  s.set_keep_alive_max_count(100);
  // Nothing the page asks for has a body.
  s.set_payload_max_length(4096);
  // The library's own options would let a second station bind this
  // address too (SO_REUSEPORT on Linux; SO_REUSEADDR on Windows, which then
  // refuses its SO_EXCLUSIVEADDRUSE) and take part of its connections.
  s.set_socket_options([](socket_t sock) { padload::keepListeningAddressOwn(static_cast<intptr_t>(sock)); });

  // Every request: the token first, where one is asked for.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string query = req.get_param_value("token");
    if (allowed(query, cookieValue(req.get_header_value("Cookie"), kTokenCookie))) {
      // When the request passes and carries ?token=, that value goes back as an HttpOnly cookie,
      // so later requests from the browser pass without the parameter.
      if (!settings_.token.empty() && !query.empty())
        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + query + "; Path=/; HttpOnly; SameSite=Strict");
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    noCache(res);
    res.set_content("This station's page asks for its token: open it as /?token=TOKEN once.\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  for (const auto& asset : pageAssets()) {
    const std::string path = asset.path;
    auto serve = [asset](const httplib::Request&, httplib::Response& res) {
      noCache(res);
      res.set_content(asset.body.data(), asset.body.size(), asset.type);
    };
    s.Get(path, serve);
    if (path == "/index.html") s.Get("/", serve);
  }
  s.Get("/api/ports", [this](const httplib::Request&, httplib::Response& res) {
    noCache(res);
    res.set_content(model_.portsJson(), "application/json");
  });
  s.Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) {
    noCache(res);
    const std::string since = req.get_param_value("since");
    // A missing or non-numeric since parses as 0.
    res.set_content(model_.recordsJson(std::strtoull(since.c_str(), nullptr, 10)), "application/json");
  });
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    noCache(res);
    // The cursor is shared by both callbacks and lives as long as the stream. The release callback
    // unregisters it, so the model stops counting it as an open stream.
    auto cursor = std::make_shared<PageModel::Cursor>();
    model_.addReader(cursor.get());
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](size_t, httplib::DataSink& sink) {
          // Blocks for up to keepAliveMs. An empty result means nothing changed, and a comment
          // line goes out instead, so a vanished browser shows up as a failed write.
          std::string text = model_.eventsSince(*cursor, settings_.keepAliveMs, stopping_);
          // Checked after the wait, because wakeAll during stop ends the wait early; returning
          // false closes the stream.
          if (stopping_) return false;
          if (text.empty()) text = ": alive\n\n";
          // A browser that does not take it within the write time-out is
          // dropped; the station never waits for it.
          return sink.write(text.data(), text.size());
        },
        [this, cursor](bool) { model_.removeReader(cursor.get()); });
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    noCache(res);
    res.set_content(std::to_string(res.status) + "\n", "text/plain");
  });

  // Port 0 asks the system for any free port; bind_to_any_port returns that port, or a value at or
  // below 0 on failure.
  if (settings_.port == 0) {
    port_ = s.bind_to_any_port(settings_.address);
    if (port_ <= 0) {
      error = settings_.address + ": cannot listen there";
      return false;
    }
  } else {
    if (!s.bind_to_port(settings_.address, settings_.port)) {
      error = settings_.address + ":" + std::to_string(settings_.port) + ": cannot listen there (in use, or not an address of this machine)";
      return false;
    }
    port_ = settings_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void PageServer::stop(unsigned graceMs) {
  // A server that was never started, or was already stopped, has no joinable thread, so the
  // destructor's second call does nothing.
  if (!thread_.joinable()) return;
  // The open pages get the last state before their streams close: a
  // station that ends right after a box's result would otherwise leave
  // that box on the page as it was before.
  if (graceMs > 0) model_.waitForReaders(static_cast<int>(std::min(graceMs, kReadersGraceMs)));
  // stopping_ is set before wakeAll, so the readers it wakes see it and end their streams before
  // the server is stopped and its thread joined.
  stopping_ = true;
  model_.wakeAll();
  server_->stop();
  thread_.join();
}

}  // namespace padstation
