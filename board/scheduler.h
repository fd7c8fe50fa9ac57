// Wake-ups in virtual time for the board's models.
#pragma once

#include <vector>

#include "board/time.h"

namespace board {

class Scheduler;

// Something that wants to be woken at a time. Each object has at most one pending wake-up;
// scheduling again moves it. A Timed that goes away takes its pending wake-up with it, so no part of
// the board can leave the scheduler pointing at freed memory (the scheduler must outlive it).
class Timed {
 public:
  virtual void on_time(Ticks now) = 0;
  Ticks due() const { return due_; }

 protected:
  Timed() = default;
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed();

 private:
  friend class Scheduler;
  Ticks due_ = kNever;
  Scheduler* scheduler_ = nullptr;  // the one it last asked for a wake-up
};

class Scheduler {
 public:
  Ticks now() const { return now_; }
  // Earliest pending wake-up, kNever when there is none.
  Ticks next_due() const { return next_; }
  // Earliest pending wake-up of anyone but `who`.
  Ticks next_due_besides(const Timed& who) const;

  // Wakes `who` at `when` (not before now; kNever cancels); replaces its pending wake-up.
  void wake(Timed& who, Ticks when);
  void cancel(Timed& who);

  // Fires every wake-up due up to `until` in time order (equal times in the order they were asked
  // for); during a callback now() is the wake-up's own time. Afterwards now() is `until`.
  void advance_to(Ticks until) {
    if (next_ <= until) fire_until(until);  // inline: most advances cross no wake-up
    if (until > now_) now_ = until;
  }
  // Moves the time on to `until` when no wake-up is due by then (else false, nothing done).
  bool pass_quietly(Ticks until) {
    if (next_ <= until) return false;
    if (until > now_) now_ = until;
    return true;
  }

 private:
  void fire_until(Ticks until);
  void recompute_next();

  std::vector<Timed*> pending_;
  Ticks now_ = 0;
  Ticks next_ = kNever;
};

}  // namespace board
