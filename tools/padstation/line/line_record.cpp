/*
 * Reads the line's record every kEveryMs on a thread of its own and passes the rows to LineRows. A
 * pipe wakes that thread: the destructor writes a byte into it. That byte ends the poll between
 * reads and, through the ServerRecord given the same descriptor, a wait for the server.
 */
#include "line_record.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "record_query.h"
#include "record_server.h"

namespace padstation {

std::unique_ptr<LineRecord> LineRecord::start(const std::string& source, LineRows& rows, std::string& error) {
  std::unique_ptr<LineRecord> out(new LineRecord(source, rows));
  if (pipe2(out->wake_, O_CLOEXEC) != 0) {
    error = "the record " + source + ": no pipe for its reader";
    return nullptr;
  }
  // The server connection exists before the thread starts, so run never sees server_ change.
  if (record::isServerSource(source))
    out->server_ = std::make_unique<record::ServerRecord>(source, record::ServerRecord::Mode::Read, out->wake_[0]);
  out->thread_ = std::thread([line = out.get()] { line->run(); });
  return out;
}

LineRecord::LineRecord(const std::string& source, LineRows& rows) : source_(source), rows_(rows) {}

LineRecord::~LineRecord() {
  // This is set before the wake-up so that the thread, seeing its read cut short, returns quietly.
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char stop = 1;
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
  }
  // The thread is joined before server_ is released, since read uses it.
  if (thread_.joinable()) thread_.join();
  server_.reset();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

bool LineRecord::read(std::string& error) {
  record::RecordFilter filter;
  filter.last = PageModel::kRowsKept;
  std::vector<BoxRow> rows;
  if (server_) {
    if (!server_->rows(filter, rows, error)) {
      // The next read connects again.
      server_->disconnect();
      return false;
    }
  } else if (!record::lastRows(source_, filter.last, rows, error)) {
    return false;
  }
  // LineRows drops ids it has already seen, so rereading the same last rows adds only the new
  // ones.
  for (const BoxRow& row : rows) rows_.add(row);  // oldest first
  return true;
}

void LineRecord::run() {
  bool failing = false;
  for (;;) {
    std::string error;
    const bool ok = read(error);
    if (stopping_) return;  // a read cut short is no news
    if (ok) {
      // Failure and recovery are each said once per change, not at every read.
      if (failing) std::fprintf(stderr, "padline: the record %s is read again\n", source_.c_str());
      failing = false;
    } else if (!failing) {
      std::fprintf(stderr, "padline: %s; the page goes on without the record's rows\n", error.c_str());
      failing = true;
    }
    pollfd wake{wake_[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&wake, 1, kEveryMs)) < 0 && errno == EINTR) {
    }
    if (ready != 0) return;  // stopping (or the pipe failed: nothing to wait on)
  }
}

}  // namespace padstation
