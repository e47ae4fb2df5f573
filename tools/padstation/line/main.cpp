// padline: one page for the whole line. It follows every station that
// publishes on one MQTT broker (padstation --mqtt) and serves the same
// page as a station's own, each station a group of its port tiles.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "line_record.h"
#include "line_source.h"
#include "page_server.h"
#include "record_server.h"

namespace {

// The help text, printed for -h and after every refused command line.
constexpr const char* kUsage =
    "usage: padline --mqtt URL --http [ADDRESS:]PORT [options]\n"
    "Serves one page with every station that publishes on the broker at URL\n"
    "(mqtt://HOST[:PORT] or mqtts://HOST[:PORT]), until Ctrl-C.\n"
    "\n"
    "  --mqtt URL        the broker the stations publish to\n"
    "  --mqtt-ca FILE    the CA certificate that signed an mqtts:// broker's\n"
    "  --mqtt-auth FILE  the broker's user (first line) and password (second)\n"
    "  --http [ADDRESS:]PORT  where the page is served (default address 127.0.0.1)\n"
    "  --http-token FILE  the token (first line) the page asks for; required\n"
    "                    when ADDRESS is not loopback (open /?token=TOKEN once)\n"
    "  --record SOURCE   also list the last rows of the line's record: a PostgreSQL\n"
    "                    URL or connection string (never with a password), or a\n"
    "                    station's SQLite file; read every 5 s\n";

// Exit status 2 means a wrong command line; main also returns 2 when a start fails.
int refuse(const std::string& what) {
  std::fprintf(stderr, "padline: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string mqtt, mqttCa, mqttAuth, http, token, record;
  // Every option except -h takes the next argument as its value. A repeated option keeps the last
  // value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string* value = a == "--mqtt"         ? &mqtt
                         : a == "--mqtt-ca"    ? &mqttCa
                         : a == "--mqtt-auth"  ? &mqttAuth
                         : a == "--http"       ? &http
                         : a == "--http-token" ? &token
                         : a == "--record"     ? &record
                                               : nullptr;
    if (!value) return refuse(a + ": unknown option");
    if (i + 1 >= args.size()) return refuse(a + " needs a value");
    *value = args[++i];
  }
  // Both are required; --mqtt-ca, --mqtt-auth, --http-token and --record may stay empty.
  if (mqtt.empty() || http.empty()) return refuse("--mqtt and --http are both needed");

  std::string error;
  padstation::MqttSettings mqttSettings;
  if (!padstation::parseMqttUrl(mqtt, mqttSettings, error)) return refuse(error);
  mqttSettings.caFile = mqttCa;
  if (!mqttAuth.empty() && !padstation::readMqttAuth(mqttAuth, mqttSettings, error)) return refuse(error);
  padstation::PageServerSettings page;
  if (!padstation::pageSettingsFromOptions(http, token, page, error)) return refuse(error);
  // As the station does: a password in the server's address would show in
  // the process list.
  if (!record.empty() && padstation::record::isServerSource(record) &&
      !padstation::record::checkServerSource(record, error))
    return refuse("--record: " + error);

  // Ctrl-C, SIGTERM: taken by sigwait below, on this thread.
  sigset_t stop;
  // These are blocked before any thread is started, so threads started later inherit the mask and
  // the signals are left for sigwait here. SIGHUP ends padline too.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A peer that closes its connection then gives a write error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // The page server starts first, so an address that cannot be served fails before any broker
  // connection is made.
  padstation::PageModel model;
  padstation::LineRows rows(model);
  padstation::PageServer server(model, page);
  if (!server.start(error)) {
    std::fprintf(stderr, "padline: %s\n", error.c_str());
    return 2;
  }
  auto source = padstation::LineSource::start(mqttSettings, model, rows, error);
  if (!source) {
    std::fprintf(stderr, "padline: %s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<padstation::LineRecord> lineRecord;
  // The record thread runs only when --record is given. Failing to start it ends padline like the
  // other starts.
  if (!record.empty() && !(lineRecord = padstation::LineRecord::start(record, rows, error))) {
    std::fprintf(stderr, "padline: %s\n", error.c_str());
    return 2;
  }
  std::printf("padline: page http://%s:%d/ for the stations on %s\n", page.address.c_str(), server.port(), mqtt.c_str());
  std::fflush(stdout);
  int signal = 0;
  // Waits here until one of the blocked signals arrives.
  sigwait(&stop, &signal);
  // The feeders stop first: the record's thread and the MQTT client stop writing into rows and the
  // model before the page server stops.
  lineRecord.reset();
  source.reset();
  server.stop();
  // Follows the shell's convention for a signal's end: Ctrl-C (SIGINT, 2) gives 130.
  return 128 + signal;
}
