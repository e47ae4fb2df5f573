#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/station_output.h"

namespace padstation {

// What the page shows: one station (padstation's own page) or several (the
// line's page, fed from MQTT), each a group of port tiles, and the last rows
// of the record. Writers (the station's core, the line's subscriber) only
// replace states under a short lock; the page's connections read and
// serialise at their own pace. A connection that falls behind skips to the
// latest state of each port: intermediate states are never queued.
class PageModel {
public:
  static constexpr size_t kRowsKept = 50;

  // A station (re)starts: its ports as they are now.
  void station(const StationInfo& info);
  // A port's new state; an unknown station or port is added.
  void port(const std::string& station, const PortView& port);
  void row(const BoxRow& row);
  // The line's view: a station came online or went away.
  void online(const std::string& station, bool online, const std::string& lastSeenUtc);

  // Where one reader (an event stream) is: everything up to `seen` was sent.
  struct Cursor {
    uint64_t seen = 0;
    uint64_t rowSeen = 0;
    bool started = false;
    bool waiting = false;  // in eventsSince's wait: what came before was written
  };
  // The server-sent events that bring a reader from its cursor to now:
  // at the first call a `reset` followed by every station, port and row;
  // later only what changed since (each port once, in its latest state).
  // Waits up to `waitMs` for a change; returns "" when nothing changed or
  // `stop` was set.
  std::string eventsSince(Cursor& cursor, int waitMs, const std::atomic<bool>& stop);
  // Wakes every waiting reader (the server is stopping).
  void wakeAll();
  // An event stream's cursor while its connection is open.
  void addReader(Cursor* cursor);
  void removeReader(Cursor* cursor);
  // Waits up to `limitMs` until every open event stream has written the
  // latest state and waits for more; false when one has not.
  bool waitForReaders(int limitMs);

  // {"stations":[{...,"ports":[...]}]}
  std::string portsJson();
  // {"rows":[...]} with the rows whose `seq` is above `since`, oldest first.
  std::string recordsJson(uint64_t since);

private:
  struct Station {
    std::string name;
    std::string startedUtc;
    std::chrono::steady_clock::time_point start{};
    bool startKnown = false;
    std::string image;
    std::string toolVersion;
    bool online = true;
    std::string lastSeenUtc;
    std::vector<PortView> ports;
    std::vector<uint64_t> portChanged;
    uint64_t changed = 0;
    uint64_t generation = 0;
  };
  struct Row {
    uint64_t seq = 0;
    BoxRow row;
  };

  Station& stationNamed(const std::string& name);
  std::string stationJson(const Station& s) const;
  std::string rowJson(const Row& r) const;
  void changedLocked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable readersCv_;  // a reader came back to wait
  std::vector<Cursor*> readers_;
  uint64_t seq_ = 0;
  uint64_t rowSeq_ = 0;
  std::vector<Station> stations_;
  std::deque<Row> rows_;
};

}  // namespace padstation
