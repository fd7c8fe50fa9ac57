#include "host/native.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/chip/exception_timing.h"
#include "board/chip/nvic.h"
#include "board/memory_map.h"
#include "host/register.h"

// The firmware's interrupt handlers. Weak, so that a test program that links only some firmware
// modules still links; an interrupt whose handler is absent is unbound, as on the chip.
extern "C" {
__attribute__((weak)) void TIM7_IRQHandler();
__attribute__((weak)) void USART1_IRQHandler();
__attribute__((weak)) void USART2_IRQHandler();
__attribute__((weak)) void USART3_IRQHandler();
__attribute__((weak)) void USART6_IRQHandler();
}

namespace host {

alignas(8) unsigned char peripheral_shadow[kPeripheralShadowSize];
alignas(8) unsigned char system_shadow[kSystemSize];

namespace {

board::Board* bound_board = nullptr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "native run: %s\n", what);
  std::abort();
}

board::Board& board() {
  if (bound_board == nullptr) fail("firmware touched a register with no board bound");
  return *bound_board;
}

using Handler = void (*)();

Handler handler_for(int exception) {
  namespace map = board::memory_map;
  switch (exception - board::kFirstIrqException) {
    case map::kUsart1.irq: return USART1_IRQHandler;
    case map::kUsart2.irq: return USART2_IRQHandler;
    case map::kUsart3.irq: return USART3_IRQHandler;
    case map::kTim7.irq: return TIM7_IRQHandler;
    case map::kUsart6.irq: return USART6_IRQHandler;
    default: return nullptr;
  }
}

// The poll the firmware made last, when nothing but its time has happened since.
struct Poll {
  const void* word = nullptr;
  std::uint64_t bound = 0;
  bool below = false;  // it found the word below the bound: its wait went on
};
Poll last_poll;
bool fast_polls = true;
void forget_poll() { last_poll = {}; }

// The guards of the fast path: a poll passes the polls up to the board's next event at once only when
// it repeats the one before it, with nothing but time between (any other access or an interrupt forgets
// that one), so that each of them would find what it found.
bool repeats_last_poll(const void* word, std::uint64_t bound) {
  return fast_polls && last_poll.word == word &&  // the same word: another may have moved
         last_poll.bound == bound &&              // against the same bound: the word may lie between the two
         last_poll.below;  // whose wait went on: one that ended is not repeated by the next
}

// Upper bound of the time passed at once when the board has nothing scheduled.
constexpr board::Ticks kLongestWait = board::ms(1);

// Polls (of kSharedReadCycles each) until the one in which the board's next event comes, at least 1.
std::uint64_t polls_until_event(const board::Board& b) {
  const board::Ticks now = b.now();
  const board::Ticks next = std::min(b.next_event(), now + kLongestWait);
  if (next <= now) return 1;
  const std::uint64_t cycles = b.core_clock().cycles_covering(next - now);
  return std::max<std::uint64_t>((cycles + kSharedReadCycles - 1) / kSharedReadCycles, 1);
}

// Takes every exception the board says is due, one at a time; a handler's own accesses come back here
// and find nothing due unless it is of higher priority.
void take_interrupts(board::Board& b) {
  for (int exception; (exception = b.pending_exception()) != 0;) {
    Handler handler = handler_for(exception);
    if (handler == nullptr) {
      throw UnboundInterrupt("interrupt " + std::to_string(exception - board::kFirstIrqException) +
                             " was taken but the firmware has no handler for it");
    }
    forget_poll();
    b.exception_entered(exception);
    b.run_cycles(board::kExceptionEntryCycles);
    handler();
    b.run_cycles(board::kExceptionReturnCycles);
    b.exception_returned(exception);
  }
}

void pass_time(board::Board& b, std::uint64_t cycles) {
  b.run_cycles(cycles);
  if (b.stop_requested()) throw StopException{};
  take_interrupts(b);
}

bool inside(const void* p, const unsigned char* base, std::uint32_t size) {
  auto address = reinterpret_cast<std::uintptr_t>(p);
  auto start = reinterpret_cast<std::uintptr_t>(base);
  return address >= start && address - start < size;
}

}  // namespace

std::uint32_t bus_address_of(const void* shadow) {
  auto offset = [shadow](const unsigned char* base) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(shadow) -
                                      reinterpret_cast<std::uintptr_t>(base));
  };
  if (inside(shadow, peripheral_shadow, kPeripheralShadowSize))
    return kPeripheralBase + offset(peripheral_shadow);
  if (inside(shadow, system_shadow, kSystemSize)) return kSystemBase + offset(system_shadow);
  fail("register outside the peripheral and system spaces");
}

std::uint32_t bus_read(std::uint32_t address, unsigned size) {
  board::Board& b = board();
  forget_poll();
  pass_time(b, kRegisterAccessCycles);
  return b.read(address, size);
}

void bus_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  board::Board& b = board();
  forget_poll();
  pass_time(b, kRegisterAccessCycles);
  b.write(address, value, size);
}

// With no board bound (a test looking at firmware data after a run) shared words are plain memory.
void shared_read() {
  forget_poll();
  if (bound_board != nullptr) pass_time(*bound_board, kSharedReadCycles);
}

void shared_write() {
  forget_poll();
  if (bound_board != nullptr) pass_time(*bound_board, kSharedWriteCycles);
}

// A poll like the last one finds the word as it left it, and so do all the polls after it until an
// interrupt, which only a board event brings: they pass at once, up to the one in which that comes.
void shared_poll(const void* word, std::uint64_t bound) {
  if (bound_board == nullptr) return;
  const std::uint64_t polls = repeats_last_poll(word, bound) ? polls_until_event(*bound_board) : 1;
  pass_time(*bound_board, polls * kSharedReadCycles);
  last_poll = {word, bound, false};  // after the interrupts its time let in: the word as this poll reads it
}

void shared_polled(bool below) { last_poll.below = last_poll.word != nullptr && below; }

Binding::Binding(board::Board& b) {
  if (bound_board != nullptr) fail("a board is already bound");
  bound_board = &b;
  b.refuse_restarts(
      "the chip was reset, and the native run cannot start the firmware again as its start-up code would "
      "(the firmware's statics are this program's): run the image with tempnode-emu");
}

Binding::~Binding() { bound_board = nullptr; }

std::string run(board::Board& b, const std::function<void()>& firmware, Execution execution) {
  Binding binding(b);
  fast_polls = execution == Execution::Fast;
  forget_poll();
  try {
    firmware();
  } catch (const StopException&) {
    return b.stop_reason();
  }
  return {};
}

}  // namespace host
