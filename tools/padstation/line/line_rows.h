#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "page_model.h"

namespace padstation {

// The rows of the line's page, from two sources that overlap: what the
// stations publish over MQTT and what the shared record holds. A row
// reaches the page once, by its row id, whichever source brings it
// first. The ids are remembered for the last rows only (far more than
// the page or a read of the record holds).
class LineRows {
public:
  static constexpr size_t kIdsKept = 4096;

  explicit LineRows(PageModel& model) : model_(model) {}
  // Passes `row` on to the page unless its id came before; true if it did.
  bool add(const BoxRow& row);

private:
  PageModel& model_;
  std::mutex mutex_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

}  // namespace padstation
