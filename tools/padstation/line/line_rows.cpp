#include "line_rows.h"

namespace padstation {

bool LineRows::add(const BoxRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A row without an id cannot be matched: it is shown as it comes.
  if (!row.rowId.empty()) {
    if (!ids_.insert(row.rowId).second) return false;
    order_.push_back(row.rowId);
    if (order_.size() > kIdsKept) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }
  model_.row(row);
  return true;
}

}  // namespace padstation
