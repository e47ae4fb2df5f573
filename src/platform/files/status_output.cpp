/*
 * Bounded queueing and the write loop behind every status destination. StatusQueue keeps lines
 * within a byte capacity by evicting the oldest line of the lightest weight, and it carries drop
 * counts onto the next surviving line, where pop splices them in. send queues a line and then
 * flushes. flush moves one line at a time into outgoing_ and writes from sent_, stopping when the
 * destination takes nothing. It latches failed_ on any refusal, including one that a writer thread
 * met later.
 */
#include "platform/files/status_output.h"

#include <algorithm>

#include "platform/clock.h"

namespace padload {

bool StatusQueue::makeRoom(size_t size, EventWeight weight) {
  if (size > capacity_) return false;
  while (bytes_ + size > capacity_) {
    // The lightest weight queued; the oldest line of it goes.
    auto victim = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.weight < b.weight; });
    // A Step line may push out Progress but never an equal or heavier weight; the one exception is
    // that Progress displaces older Progress.
    const bool lighter = victim->weight < weight;
    const bool olderProgress = victim->weight == EventWeight::Progress && weight == EventWeight::Progress;
    if (!lighter && !olderProgress) return false;
    // The victim's count, including lines dropped before it, moves to the next entry, or to the
    // next pushed line when the victim was last.
    const uint64_t dropped = victim->droppedBefore + 1;
    bytes_ -= victim->line.size();
    victim = entries_.erase(victim);
    if (victim == entries_.end())
      droppedAfterLast_ += dropped;
    else
      victim->droppedBefore += dropped;
    ++dropped_;
  }
  return true;
}

void StatusQueue::push(std::string_view line, EventWeight weight) {
  if (!makeRoom(line.size(), weight)) {
    ++droppedAfterLast_;
    ++dropped_;
    return;
  }
  entries_.push_back(Entry{std::string(line), weight, droppedAfterLast_});
  bytes_ += line.size();
  droppedAfterLast_ = 0;
}

bool StatusQueue::pop(std::string& line) {
  if (entries_.empty()) return false;
  Entry& next = entries_.front();
  line = std::move(next.line);
  bytes_ -= line.size();
  if (next.droppedBefore > 0) {
    // Inside the object: before its closing brace.
    const size_t brace = line.rfind('}');
    if (brace != std::string::npos) line.insert(brace, ",\"dropped\":" + std::to_string(next.droppedBefore));
  }
  entries_.pop_front();
  return true;
}

void StatusOutput::send(std::string_view line, EventWeight weight) {
  if (failed_) return;
  queue_.push(line, weight);
  flush();
}

void StatusOutput::flush() {
  if (Written refusal; !failed_ && refusedLater(refusal)) {
    failed_ = true;
    readerGone_ = refusal.readerGone;
    failureCode_ = refusal.code;
    return;
  }
  while (!failed_) {
    if (sent_ == outgoing_.size()) {
      sent_ = 0;
      if (!queue_.pop(outgoing_)) {
        outgoing_.clear();
        return;
      }
    }
    const Written w = writeNow(std::string_view(outgoing_).substr(sent_));
    if (w.failed) {
      failed_ = true;
      readerGone_ = w.readerGone;
      failureCode_ = w.code;
      return;
    }
    // Zero bytes means full: the partial line stays in outgoing_ for the next flush.
    if (w.count == 0) return;
    sent_ += w.count;
  }
}

void StatusOutput::finish(uint32_t limitMs) {
  const uint32_t start = nowMs();
  for (;;) {
    flush();
    if (failed_ || !pending()) return;
    const uint32_t waited = nowMs() - start;
    if (waited >= limitMs) return;
    awaitRoom(limitMs - waited);
  }
}

}  // namespace padload
