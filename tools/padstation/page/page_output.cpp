/*
 * Feeds the station's calls into a PageModel that a PageServer serves. start binds the server
 * before anything is fed. started keeps the station's name, so later port states from event and
 * changed land under it. ending stops the server with a grace, so open pages get the last state.
 */
#include "page_output.h"

namespace padstation {

// model_ is declared before server_, so the model already exists when the server takes its
// reference to it.
PageOutput::PageOutput(PageServerSettings settings)
    : server_(std::make_unique<PageServer>(model_, settings)), address_(settings.address) {}

std::unique_ptr<PageOutput> PageOutput::start(PageServerSettings settings, std::string& error) {
  std::unique_ptr<PageOutput> out(new PageOutput(std::move(settings)));
  if (!out->server_->start(error)) return nullptr;
  return out;
}

void PageOutput::started(const StationInfo& info) {
  station_ = info.station;
  model_.station(info);
}

void PageOutput::event(const PortView& port, const std::string&) { model_.port(station_, port); }

void PageOutput::changed(const PortView& port) { model_.port(station_, port); }

void PageOutput::recorded(const BoxRow& row) { model_.row(row); }

// The page is a view: what is left is the last state for the pages open.
void PageOutput::ending(unsigned graceMs) { server_->stop(graceMs); }

std::vector<std::string> PageOutput::summary() const {
  return {"padstation: page http://" + (address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_) + ":" +
          std::to_string(server_->port()) + "/"};
}

bool addPageOutput(const StationSettings& s, OutputList& outputs, std::string& error) {
  if (s.http.empty()) {
    if (!s.httpTokenFile.empty()) error = "--http-token without --http";
    return s.httpTokenFile.empty();
  }
  PageServerSettings page;
  if (!pageSettingsFromOptions(s.http, s.httpTokenFile, page, error)) return false;
  auto out = PageOutput::start(page, error);
  if (!out) return false;
  outputs.push_back(std::move(out));
  return true;
}

}  // namespace padstation
