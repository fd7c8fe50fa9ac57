// Several observers on one core: each block one of them asks for goes to all of them.
#pragma once

#include <vector>

#include "emu/execution_observer.h"

namespace analysis {

// Stands in front of several observers as a single one and relays each event to them in list
// order. Since their answers are merged into one, an observer that declined a block can still be
// handed its events.
class ObserverFanOut : public emu::ExecutionObserver {
 public:
  explicit ObserverFanOut(std::vector<emu::ExecutionObserver*> observers)
      : observers_(std::move(observers)) {}

  bool observes(std::uint32_t address, std::span<const std::uint8_t> code) override {
    bool any = false;
    // The call stands left of ||, so each observer sees the code even after an earlier one said
    // yes; the other order would skip the later ones.
    for (emu::ExecutionObserver* o : observers_) any = o->observes(address, code) || any;
    return any;
  }
  void block(const emu::BlockRun& run) override {
    for (emu::ExecutionObserver* o : observers_) o->block(run);
  }
  void repeated(std::uint64_t times, std::uint64_t cycles) override {
    for (emu::ExecutionObserver* o : observers_) o->repeated(times, cycles);
  }
  void stalled(std::uint64_t cycles, std::uint32_t offset) override {
    for (emu::ExecutionObserver* o : observers_) o->stalled(cycles, offset);
  }
  void exception_entered(const emu::ExceptionEntry& entry) override {
    for (emu::ExecutionObserver* o : observers_) o->exception_entered(entry);
  }
  void exception_returned(int exception, std::uint64_t cycles, emu::Moment end) override {
    for (emu::ExecutionObserver* o : observers_) o->exception_returned(exception, cycles, end);
  }
  void reset(emu::Moment at) override {
    for (emu::ExecutionObserver* o : observers_) o->reset(at);
  }

 private:
  // Not owned: they must outlive this object.
  std::vector<emu::ExecutionObserver*> observers_;
};

}  // namespace analysis
