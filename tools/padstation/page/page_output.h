#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/station.h"
#include "core/station_output.h"
#include "page_model.h"
#include "page_server.h"

namespace padstation {

// The station's page as one of its outputs: every call replaces a state in
// the page's model under a short lock and returns; the server's own threads
// serve it.
class PageOutput : public StationOutput {
public:
  // Starts the server; nothing (and `error`) when it cannot listen.
  static std::unique_ptr<PageOutput> start(PageServerSettings settings, std::string& error);

  void started(const StationInfo& info) override;
  void event(const PortView& port, const std::string& eventLine) override;
  void changed(const PortView& port) override;
  void recorded(const BoxRow& row) override;
  void ending(unsigned graceMs) override;
  std::vector<std::string> summary() const override;

  int port() const { return server_->port(); }
  PageModel& model() { return model_; }

private:
  explicit PageOutput(PageServerSettings settings);

  PageModel model_;
  std::unique_ptr<PageServer> server_;
  std::string station_;
  std::string address_;
};

// The page that --http and --http-token ask for, added to `outputs`;
// nothing without --http. False (and `error`) on a mistake or when it
// cannot listen.
bool addPageOutput(const StationSettings& s, OutputList& outputs, std::string& error);

}  // namespace padstation
