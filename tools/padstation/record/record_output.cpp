/*
 * Writes each box's row into a SQLite record on a writer thread. When the record is a server, that
 * file is a spool that a sender thread empties to the server. recorded only queues rows; writeRows
 * inserts them in order and sets sendWanted_; sendRows connects and sends batches, retrying with
 * doubling delays. All threads share mutex_ and the one changed_ condition. ending drains the
 * queue fully, gives the sender a grace, then wakes and joins it.
 */
#include "record_output.h"

#include <algorithm>

#include "record_schema.h"

namespace padstation::record {

namespace {

// Rows per statement while the spool empties (23 values each, far below
// the protocol's limit of 65535 values).
constexpr size_t kRowsPerSend = 100;

std::string rowName(const BoxRow& row) { return "port " + row.port + ", box " + std::to_string(row.box); }

}  // namespace

RecordOutput::RecordOutput(const RecordSettings& settings) : settings_(settings) {}

std::unique_ptr<RecordOutput> RecordOutput::open(const RecordSettings& settings, std::string& error) {
  std::unique_ptr<RecordOutput> output(new RecordOutput(settings));
  // For a server the rows go to the spool file and are sent from there; otherwise settings.record
  // is the file itself.
  output->server_ = isServerSource(settings.record);
  output->file_ = output->server_ ? settings.spool : settings.record;
  if (output->server_ && !checkServerSource(settings.record, error)) return nullptr;
  if (!output->writer_.open(output->file_, SqliteRecord::Mode::Write, error)) return nullptr;
  if (output->server_) {
    if (!output->sender_.open(output->file_, SqliteRecord::Mode::Send, error)) return nullptr;
    if (!output->wake_.open()) {
      error = "the record's sender: no pipe";
      return nullptr;
    }
    output->serverRecord_ = std::make_unique<ServerRecord>(settings.record, ServerRecord::Mode::Write, output->wake_.readFd());
    std::string ignored;
    // Rows left unsent by an earlier run are counted now, so summary and settle see them. A failed
    // count leaves waiting_ as it was.
    output->sender_.pendingCount(output->waiting_, ignored);
    output->senderThread_ = std::thread([o = output.get()] { o->sendRows(); });
  }
  output->writerThread_ = std::thread([o = output.get()] { o->writeRows(); });
  return output;
}

RecordOutput::~RecordOutput() { ending(0); }

void RecordOutput::say(const std::string& line) { notices_.push_back(line); }

void RecordOutput::recorded(const BoxRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopWriting_) return;
  queue_.push_back(row);
  if (queue_.back().rowId.empty()) queue_.back().rowId = rowIdOf(row);
  // The notice comes once per backlog, because behindSaid_ is cleared only when the queue empties
  // again.
  if (queue_.size() >= settings_.queueRows && !behindSaid_) {
    behindSaid_ = true;
    say(file_ + ": the record falls behind: " + std::to_string(queue_.size()) +
           " rows wait to be written (none is dropped)");
  }
  changed_.notify_all();
}

void RecordOutput::writeRows() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || stopWriting_; });
    if (queue_.empty()) return;
    // The row is copied and left at the front while the lock is released, so settle still sees a
    // non-empty queue during the insert.
    const BoxRow row = queue_.front();
    lock.unlock();
    std::string error;
    const bool ok = writer_.insert(row, server_, error);
    lock.lock();
    queue_.pop_front();
    if (queue_.empty()) behindSaid_ = false;
    if (ok) {
      ++written_;
      if (server_) ++waiting_, sendWanted_ = true;
    } else {
      ++lost_;
      say(error + ": the row of " + rowName(row) + " was not written");
    }
    changed_.notify_all();
  }
}

bool RecordOutput::sendWaiting(std::string& error) {
  for (;;) {
    std::vector<BoxRow> rows;
    // Sends in batches of kRowsPerSend until sender_ has none pending. Any failure returns false
    // with error and leaves the unsent rows in the file.
    if (!sender_.pendingRows(kRowsPerSend, rows, error)) return false;
    if (rows.empty()) return true;
    if (!serverRecord_->send(rows, error)) return false;
    std::vector<std::string> ids;
    for (const BoxRow& row : rows) ids.push_back(row.rowId);
    // Confirmed by the server: off the list. Should the station end between
    // the two, the rows go again, and the server keeps them once.
    if (!sender_.markSent(ids, error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    sent_ += static_cast<long long>(rows.size());
    long long left = 0;
    std::string ignored;
    // waiting_ is read again from the file rather than decremented, so it also counts rows the
    // writer added in the meantime.
    if (sender_.pendingCount(left, ignored)) waiting_ = left;
  }
}

void RecordOutput::sendRows() {
  unsigned retryMs = settings_.retryFirstMs;
  std::unique_lock<std::mutex> lock(mutex_);
  auto nextTry = std::chrono::steady_clock::now();
  for (;;) {
    // Waits until a row is written, a stop is asked for, or nextTry passes. At the start nextTry
    // is now, so rows from an earlier run are sent at once.
    changed_.wait_until(lock, nextTry, [&] { return sendWanted_ || stopSending_; });
    if (stopSending_) return;
    if (!sendWanted_ && std::chrono::steady_clock::now() < nextTry) continue;
    sendWanted_ = false;
    sendIdle_ = false;
    lock.unlock();
    std::string error;
    bool ok = serverRecord_->connected() || serverRecord_->connect(error);
    ok = ok && sendWaiting(error);
    if (!ok) serverRecord_->disconnect();
    lock.lock();
    if (ok) {
      if (outage_) say("the server " + settings_.record + " is reached again: the rows that waited are sent");
      outage_ = false;
      retryMs = settings_.retryFirstMs;
      // After a success the next try is a day away, so only a new row or ending wakes the sender.
      nextTry = std::chrono::steady_clock::now() + std::chrono::hours(24);
      sendIdle_ = !sendWanted_;
    } else {
      if (!outage_)
        say(error + "; the rows wait in " + file_ + " and are sent when it can be reached");
      outage_ = true;
      nextTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
      // Delays double up to retryMostMs. With a first delay of 500 ms and a most of 8000 ms, the
      // tries come after 500, 1000, 2000, 4000, 8000 and 8000 ms.
      retryMs = std::min(retryMs * 2, settings_.retryMostMs);
    }
    changed_.notify_all();
  }
}

// With fileOnly this is true once the queue is in the file; otherwise the sender must also be idle
// with nothing waiting. It is false when limitMs passes first.
bool RecordOutput::settle(unsigned limitMs, bool fileOnly) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    return queue_.empty() && (fileOnly || !server_ || (sendIdle_ && waiting_ == 0));
  });
}

void RecordOutput::ending(unsigned graceMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    stopWriting_ = true;
    changed_.notify_all();
  }
  // Every row queued goes into the file, whatever the grace: it is the
  // record of a box that was updated.
  if (writerThread_.joinable()) writerThread_.join();
  if (!senderThread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    sendWanted_ = true;
    changed_.notify_all();
    // Setting sendWanted_ forces one more send. The grace ends early once that send finishes with
    // nothing new wanted.
    changed_.wait_for(lock, std::chrono::milliseconds(graceMs), [&] { return sendIdle_ && !sendWanted_; });
    stopSending_ = true;
    changed_.notify_all();
  }
  // Ends a wait for the server that is under way; what is not sent waits
  // in the file for the next start.
  wake_.wake();
  senderThread_.join();
}

namespace {

std::string rows(long long n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

}  // namespace

std::vector<std::string> RecordOutput::summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  const std::string head = "padstation: record " + file_ + ": ";
  lines.push_back(head + rows(written_) + " written");
  if (lost_ > 0) lines.push_back(head + rows(lost_) + " NOT written (see above)");
  if (server_) {
    lines.push_back("padstation: record on the server " + settings_.record + ": " + rows(sent_) + " sent");
    if (waiting_ > 0)
      lines.push_back(head + rows(waiting_) + (waiting_ == 1 ? " waits" : " wait") + " for the server; the next start sends them");
  }
  return lines;
}

std::vector<std::string> RecordOutput::takeNotices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(notices_);
  return out;
}

int RecordOutput::exitStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A row that could not be written into the file makes the exit status 1; rows still waiting for
  // the server do not.
  return lost_ > 0 ? 1 : 0;
}

}  // namespace padstation::record
