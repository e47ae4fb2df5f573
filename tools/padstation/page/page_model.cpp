/*
 * Keeps the latest view of every station, its ports and the recent rows for the page under one
 * mutex, and serves it as server-sent events and JSON. Each change stamps the changed station and
 * port with seq_ + 1, then changedLocked raises seq_ to that value. A reader's Cursor holds the
 * last seq_ it saw and gets only what is stamped later, and rows carry their own rowSeq_.
 * eventsSince blocks until something changes, the wait ends or stop is set. Registered readers let
 * waitForReaders tell when all of them are idle and caught up.
 */
#include "page_model.h"

#include <algorithm>

#include "core/view_json.h"

namespace padstation {

namespace {

// The blank line after the data ends the event.
std::string sse(const char* event, const std::string& data) {
  return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

}  // namespace

// Stations are matched by name, so a station that reports again updates its entry instead of
// adding a second.
PageModel::Station& PageModel::stationNamed(const std::string& name) {
  for (auto& s : stations_)
    if (s.name == name) return s;
  stations_.push_back(Station{});
  stations_.back().name = name;
  return stations_.back();
}

void PageModel::changedLocked() {
  // Callers stamp with seq_ + 1 before this, so the stamps equal the new seq_ and exceed every
  // cursor's seen value.
  ++seq_;
  cv_.notify_all();
}

void PageModel::station(const StationInfo& info) {
  const std::lock_guard lock(mutex_);
  Station& s = stationNamed(info.station);
  s.startedUtc = info.startedUtc;
  s.start = std::chrono::steady_clock::now();
  s.startKnown = true;
  s.image = info.image;
  s.toolVersion = info.toolVersion;
  s.online = true;
  s.ports = info.ports;
  // Every port is stamped, so readers get the station's whole new port list.
  s.portChanged.assign(s.ports.size(), seq_ + 1);
  s.changed = seq_ + 1;
  s.generation = seq_ + 1;
  changedLocked();
}

void PageModel::port(const std::string& station, const PortView& port) {
  const std::lock_guard lock(mutex_);
  Station& s = stationNamed(station);
  if (s.ports.size() <= port.index) {
    s.ports.resize(port.index + 1);
    // Gap ports are stamped 0 and go out only in a reader's first, full answer.
    s.portChanged.resize(port.index + 1, 0);
  }
  s.ports[port.index] = port;
  s.portChanged[port.index] = seq_ + 1;
  s.changed = seq_ + 1;
  s.online = true;
  changedLocked();
}

void PageModel::row(const BoxRow& row) {
  const std::lock_guard lock(mutex_);
  // rowSeq_ starts rows at 1. Only kRowsKept rows are kept, so a reader that fell further behind
  // misses the older ones.
  rows_.push_back(Row{++rowSeq_, row});
  if (rows_.size() > kRowsKept) rows_.pop_front();
  changedLocked();
}

void PageModel::online(const std::string& station, bool online, const std::string& lastSeenUtc) {
  const std::lock_guard lock(mutex_);
  Station& s = stationNamed(station);
  s.online = online;
  s.lastSeenUtc = lastSeenUtc;
  s.changed = seq_ + 1;
  changedLocked();
}

std::string PageModel::stationJson(const Station& s) const {
  int ok = 0, failed = 0, interrupted = 0;
  for (const auto& p : s.ports) {
    ok += p.ok;
    failed += p.failed;
    interrupted += p.interrupted;
  }
  JsonObject o;
  o.add("station", s.name)
      .add("startedUtc", s.startedUtc)
      .add("image", s.image)
      .add("toolVersion", s.toolVersion)
      .add("online", s.online)
      .add("lastSeenUtc", s.lastSeenUtc)
      .add("generation", static_cast<long long>(s.generation))
      .add("portCount", s.ports.size())
      .add("ok", ok)
      .add("failed", failed)
      .add("interrupted", interrupted);
  // Only a station seen through station() has a start time. For example, 30 boxes in 1800 s give
  // 30 * 3600 / 1800 = 60 boxes per hour.
  if (s.startKnown) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
    o.add("elapsedSeconds", seconds);
    o.add("boxesPerHour", seconds > 0 ? (ok + failed + interrupted) * 3600.0 / seconds : 0.0);
  }
  return o.text();
}

std::string PageModel::rowJson(const Row& r) const {
  return padstation::rowJson(r.row).add("seq", static_cast<long long>(r.seq)).text();
}

std::string PageModel::eventsSince(Cursor& c, int waitMs, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  // A started cursor parks as waiting and wakes readersCv_, so waitForReaders re-checks. A
  // cursor's first call answers at once with "reset" and everything.
  if (c.started) {
    c.waiting = true;
    readersCv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stop || seq_ != c.seen; });
    c.waiting = false;
  }
  if (stop) return "";
  const bool all = !c.started;
  // A timeout with no change gives an empty answer.
  if (!all && seq_ == c.seen) return "";
  std::string out;
  if (all) out += sse("reset", "{}");
  for (const auto& s : stations_) {
    if (!all && s.changed <= c.seen) continue;
    out += sse("station", stationJson(s));
    for (size_t i = 0; i < s.ports.size(); ++i)
      if (all || s.portChanged[i] > c.seen) out += sse("port", portJson(s.ports[i]).add("station", s.name).text());
  }
  for (const auto& r : rows_)
    if (r.seq > c.rowSeen) out += sse("row", rowJson(r));
  c.seen = seq_;
  c.rowSeen = rowSeq_;
  c.started = true;
  return out;
}

void PageModel::wakeAll() {
  const std::lock_guard lock(mutex_);
  cv_.notify_all();
}

void PageModel::addReader(Cursor* cursor) {
  const std::lock_guard lock(mutex_);
  readers_.push_back(cursor);
}

void PageModel::removeReader(Cursor* cursor) {
  const std::lock_guard lock(mutex_);
  std::erase(readers_, cursor);
  readersCv_.notify_all();
}

// The answer is true once every registered reader is parked in eventsSince with nothing new, at
// once if there are none, and false when limitMs runs out.
bool PageModel::waitForReaders(int limitMs) {
  std::unique_lock lock(mutex_);
  return readersCv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    return std::all_of(readers_.begin(), readers_.end(), [&](const Cursor* c) {
      return c->waiting && c->seen == seq_ && c->rowSeen == rowSeq_;
    });
  });
}

// Builds {"stations":[{...station fields...,"ports":[...]}]} from the same station JSON the events
// use.
std::string PageModel::portsJson() {
  const std::lock_guard lock(mutex_);
  std::string out = "{\"stations\":[";
  for (size_t i = 0; i < stations_.size(); ++i) {
    const Station& s = stations_[i];
    std::string ports = "[";
    for (size_t p = 0; p < s.ports.size(); ++p) {
      if (p) ports += ',';
      ports += portJson(s.ports[p]).text();
    }
    ports += ']';
    std::string station = stationJson(s);
    station.pop_back();  // the closing brace: the ports go inside
    if (i) out += ',';
    out += station + ",\"ports\":" + ports + "}";
  }
  return out + "]}";
}

std::string PageModel::recordsJson(uint64_t since) {
  const std::lock_guard lock(mutex_);
  std::string out = "{\"rows\":[";
  bool first = true;
  for (const auto& r : rows_) {
    // A since of 0 gives every row still kept.
    if (r.seq <= since) continue;
    if (!first) out += ',';
    first = false;
    out += rowJson(r);
  }
  return out + "]}";
}

}  // namespace padstation
