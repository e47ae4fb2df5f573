#pragma once

namespace padload {

// Raises the process priority for a time-critical transfer when the system
// allows it, and puts the old priority back when the guard goes out of scope
// (on every path). Without permission the transfer simply runs at normal
// priority.
class PriorityRaise {
public:
  explicit PriorityRaise(bool raise);
  ~PriorityRaise();
  PriorityRaise(const PriorityRaise&) = delete;
  PriorityRaise& operator=(const PriorityRaise&) = delete;
  bool raised() const { return raised_; }

private:
  bool raised_ = false;
  int oldNice_ = 0;
};

}  // namespace padload
