// The outputs of the Windows station: the record is its SQLite file (the
// PostgreSQL server is Linux only); MQTT is built for Linux only so far.
#include "outputs.h"
#include "page/page_output.h"

namespace padstation {

bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error) {
  if (!s.mqttUrl.empty()) {
    error = "--mqtt: not in the Windows build (Linux only)";
    return false;
  }
  if (!s.mqttCaFile.empty() || !s.mqttAuthFile.empty()) {
    error = "--mqtt-ca and --mqtt-auth: not in the Windows build (MQTT is Linux only)";
    return false;
  }
  // --spool is for a server's rows, which this build does not send.
  if (s.spool != StationSettings{}.spool) {
    error = "--spool " + s.spool + ": PostgreSQL is Linux-only in this build (the record is an SQLite file here: --record FILE)";
    return false;
  }
  // As on Linux: what may refuse the start first.
  OutputList views;
  if (!addPageOutput(s, views, error) || !addFilesAndDisplay(s, out, outputs, error)) return false;
  for (auto& view : views) outputs.push_back(std::move(view));
  return true;
}

}  // namespace padstation
