/*
 * Keeps pending wake-ups in a vector in request order, with the earliest due time cached in next_,
 * which each change to the vector must bring up to date before firing or the header's inline
 * advance relies on it.
 */
#include "board/scheduler.h"

#include <algorithm>

namespace board {

Timed::~Timed() {
  if (scheduler_ != nullptr) scheduler_->cancel(*this);
}

void Scheduler::wake(Timed& who, Ticks when) {
  if (when == kNever) return cancel(who);
  when = std::max(when, now_);
  if (who.due_ == kNever) {
    pending_.push_back(&who);
  } else {
    // Keep "equal times fire in request order": a moved wake-up goes to the back.
    pending_.erase(std::find(pending_.begin(), pending_.end(), &who));
    pending_.push_back(&who);
  }
  who.due_ = when;
  who.scheduler_ = this;
  next_ = std::min(next_, when);
  // Moving a wake-up from 10 to 30 leaves next_ at the stale 10, so the minimum is sought again.
  if (when > next_) recompute_next();
}

void Scheduler::cancel(Timed& who) {
  if (who.due_ == kNever) return;
  pending_.erase(std::find(pending_.begin(), pending_.end(), &who));
  who.due_ = kNever;
  recompute_next();
}

Ticks Scheduler::next_due_besides(const Timed& who) const {
  Ticks next = kNever;
  for (const Timed* t : pending_)
    if (t != &who) next = std::min(next, t->due_);
  return next;
}

void Scheduler::recompute_next() {
  next_ = kNever;
  for (const Timed* t : pending_) next_ = std::min(next_, t->due_);
}

void Scheduler::fire_until(Ticks until) {
  while (next_ <= until) {
    auto first =
        std::find_if(pending_.begin(), pending_.end(), [this](const Timed* t) { return t->due_ == next_; });
    Timed* who = *first;
    pending_.erase(first);
    now_ = who->due_;
    who->due_ = kNever;
    recompute_next();
    // The entry and due_ are already cleared, so the callback may call wake for itself again.
    who->on_time(now_);
  }
}

}  // namespace board
