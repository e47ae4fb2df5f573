// The record's server where the build has no PostgreSQL client (Windows):
// a server named as the record is refused with that reason, before
// anything is written; the SQLite file is the record there.
#include "record_server.h"

namespace padstation::record {

namespace {

std::string notInThisBuild(const std::string& source) {
  return source + ": PostgreSQL is Linux-only in this build (the record is an SQLite file here: --record FILE)";
}

}  // namespace

bool checkServerSource(const std::string& source, std::string& error) {
  error = notInThisBuild(source);
  return false;
}

ServerWake::~ServerWake() = default;
bool ServerWake::open() { return false; }
void ServerWake::wake() {}

ServerRecord::~ServerRecord() = default;
void ServerRecord::disconnect() {}

bool ServerRecord::connect(std::string& error) {
  error = notInThisBuild(source_);
  return false;
}

bool ServerRecord::send(const std::vector<BoxRow>&, std::string& error) {
  error = notInThisBuild(source_);
  return false;
}

bool ServerRecord::rows(const RecordFilter&, std::vector<BoxRow>&, std::string& error) {
  error = notInThisBuild(source_);
  return false;
}

}  // namespace padstation::record
