#pragma once
// padstation with its page on a free loopback port: the port is found by
// binding to port 0 and closing, so another program may take it first;
// the station then refuses to start and is started again on another.

#include <functional>
#include <string>
#include <vector>

#include "mqtt_broker.h"
#include "process.h"

namespace padload::test {

struct StationWithPage {
  Process station;
  int httpPort = 0;
};

// Starts `start(port)` until its stderr does not say the port cannot be
// listened on (the station says so at once and ends).
StationWithPage startWithPage(const std::function<Process(int port)>& start);

// One HTTP GET on loopback: the status and body ("" and 0 when nothing answered).
struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer httpGet(int port, const std::string& path);

}  // namespace padload::test
