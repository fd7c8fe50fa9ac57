#include "emu/exceptions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "emu/isa/thumb.h"

namespace emu {

namespace {

constexpr std::uint32_t kReturnToThread = 0xFFFFFFF9;   // thread mode, main stack, no FP state
constexpr std::uint32_t kReturnToHandler = 0xFFFFFFF1;  // back into the interrupted handler
constexpr std::uint32_t kExceptionReturnSpace = 0xF0000000;
constexpr std::uint32_t kStackRealigned = 1u << 9;  // stacked xPSR: 4 bytes were skipped to align
constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kItBits = 0x0600FC00;

// An exception frame: r0-r3, r12, LR, the return address and xPSR, in this order.
constexpr int kFrameWords = 8;
constexpr std::uint32_t kFrameBytes = 4 * kFrameWords;
constexpr int kReturnAddressSlot = 6;
constexpr int kXpsrSlot = 7;

// Exception numbers of the emulator's CPU model as its interrupt hook reports them.
enum CpuException : std::uint32_t {
  kUndefined = 1,
  kSupervisorCall = 2,
  kPrefetchAbort = 3,
  kDataAbort = 4,
  kBreakpoint = 7,
  kNoCoprocessor = 17,
  kInvalidState = 18,
  kUnaligned = 22,
};

FaultKind cpu_fault_kind(std::uint32_t intno) {
  switch (intno) {
    case kPrefetchAbort:
    case kDataAbort: return FaultKind::Memory;
    case kUnaligned: return FaultKind::Alignment;
    case kBreakpoint: return FaultKind::Trap;
    default: return FaultKind::Instruction;
  }
}

std::string cpu_fault_cause(std::uint32_t intno) {
  switch (intno) {
    case kUndefined: return "undefined instruction";
    case kPrefetchAbort: return "instruction fetch fault";
    case kDataAbort: return "data access fault";
    case kBreakpoint: return "breakpoint instruction with no debugger attached";
    case kNoCoprocessor: return "coprocessor or floating-point instruction with the unit off";
    case kInvalidState: return "execution with the Thumb bit clear";
    case kUnaligned: return "unaligned access";
    default: return "CPU exception " + std::to_string(intno);
  }
}

constexpr std::array<std::string_view, kFirstInterrupt> kSystemNames = {
    "", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "",
    "", "",      "",    "SVCall",    "DebugMon",  "",         "PendSV",     "SysTick"};

// IRQ 0 to 81, six to a line.
// clang-format off
constexpr std::array<std::string_view, kInterruptLines> kInterruptNames = {
    "WWDG", "PVD", "TAMP_STAMP", "RTC_WKUP", "FLASH", "RCC",
    "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4", "DMA1_Stream0",
    "DMA1_Stream1", "DMA1_Stream2", "DMA1_Stream3", "DMA1_Stream4", "DMA1_Stream5", "DMA1_Stream6",
    "ADC", "CAN1_TX", "CAN1_RX0", "CAN1_RX1", "CAN1_SCE", "EXTI9_5",
    "TIM1_BRK_TIM9", "TIM1_UP_TIM10", "TIM1_TRG_COM_TIM11", "TIM1_CC", "TIM2", "TIM3",
    "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1",
    "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTC_Alarm",
    "OTG_FS_WKUP", "TIM8_BRK_TIM12", "TIM8_UP_TIM13", "TIM8_TRG_COM_TIM14", "TIM8_CC", "DMA1_Stream7",
    "FSMC", "SDIO", "TIM5", "SPI3", "UART4", "UART5",
    "TIM6_DAC", "TIM7", "DMA2_Stream0", "DMA2_Stream1", "DMA2_Stream2", "DMA2_Stream3",
    "DMA2_Stream4", "ETH", "ETH_WKUP", "CAN2_TX", "CAN2_RX0", "CAN2_RX1",
    "CAN2_SCE", "OTG_FS", "DMA2_Stream5", "DMA2_Stream6", "DMA2_Stream7", "USART6",
    "I2C3_EV", "I2C3_ER", "OTG_HS_EP1_OUT", "OTG_HS_EP1_IN", "OTG_HS_WKUP", "OTG_HS",
    "DCMI", "CRYP", "HASH_RNG", "FPU",
};
// clang-format on

}  // namespace

std::string exception_name(int exception) {
  std::string vector = "vector " + std::to_string(exception);
  if (exception >= kFirstInterrupt && exception < kFirstInterrupt + kInterruptLines) {
    int irq = exception - kFirstInterrupt;
    return "IRQ " + std::to_string(irq) + " " + std::string(kInterruptNames[irq]) + " (" + vector + ")";
  }
  if (exception > 0 && exception < kFirstInterrupt && !kSystemNames[exception].empty()) {
    return std::string(kSystemNames[exception]) + " (" + vector + ")";
  }
  return "reserved " + vector;
}

ExceptionModel::ExceptionModel(BoardPort& port, Engine& engine, Memory& memory, TimeKeeper& time,
                               RunControl& run)
    : port_(port),
      board_(port.board()),
      engine_(engine),
      memory_(memory),
      time_(time),
      run_(run),
      entry_({Register::R0, Register::R1, Register::R2, Register::R3, Register::R12, Register::Lr,
              Register::Xpsr, Register::Sp, Register::Primask}),
      leave_({Register::R0, Register::R1, Register::R2, Register::R3, Register::R12, Register::Lr,
              Register::Pc, Register::Flags, Register::Sp, Register::ItState}) {}

bool ExceptionModel::enter(std::uint32_t return_address) {
  int exception = board_.pending_exception();
  time_.set_exception_due(exception != 0);
  if (exception == 0) return false;
  engine_.read(entry_, "read registers");
  if ((entry_[8] & 1) != 0) return false;  // taken once the firmware unmasks
  take(exception, return_address);
  return true;
}

// Stacks the frame of the registers in entry_ and goes to the handler; or, when its vector or the stack
// cannot be used, ends the run with the HardFault the chip would take.
void ExceptionModel::take(int exception, std::uint32_t return_address) {
  const std::uint32_t xpsr = entry_[6], sp = entry_[7];
  auto refuse = [&](std::uint32_t address, const std::string& why) {
    run_.fault(kHardFault, address, "HardFault: " + exception_name(exception) + why);
    run_.resume_at = return_address;
  };
  std::uint32_t vector_address = board_.vector_table() + 4 * exception;
  std::optional<std::uint32_t> vector = memory_.word(vector_address);
  if (!vector)
    return refuse(vector_address, ": its vector at " + hex(vector_address) + " is outside flash and RAM");
  if ((*vector & 1) == 0)
    return refuse(*vector, ": its vector holds " + hex(*vector) + ", not a Thumb address");
  std::uint32_t frame_address = (sp - kFrameBytes) & ~7u;
  std::uint8_t* stack = memory_.at(frame_address, kFrameBytes);
  if (stack == nullptr) return refuse(frame_address, ": stacking at SP " + hex(sp) + " leaves RAM");

  std::array<std::uint32_t, kFrameWords> frame{entry_[0], entry_[1], entry_[2],
                                               entry_[3], entry_[4], entry_[5]};
  frame[kReturnAddressSlot] = return_address;
  frame[kXpsrSlot] = (xpsr & ~(kIpsrMask | kStackRealigned)) | (sp % 8 != 0 ? kStackRealigned : 0) |
                     static_cast<std::uint32_t>(active());
  std::memcpy(stack, frame.data(), kFrameBytes);
  RegisterSet<3> handler({Register::Sp, Register::Lr, Register::Pc});
  handler[0] = frame_address;
  handler[1] = active_.empty() ? kReturnToThread : kReturnToHandler;
  handler[2] = *vector;
  engine_.write(handler, 3, "enter the handler");
  if ((xpsr & kItBits) != 0) engine_.write(Register::ItState, 0);

  port_.exception_entered(exception);
  active_.push_back(exception);
  time_.set_exception(exception);
  time_.count_exception_taken(exception);
  // The push and the vector read run side by side; a vector that misses the flash cache delays the
  // handler. A tail-chained entry was paid for at the return.
  const unsigned vector_read = in_flash(vector_address) ? time_.read_flash_data(vector_address) : 0;
  const unsigned cycles = (tail_chained_ ? 0 : board::kExceptionEntryCycles) + vector_read;
  time_.charge(cycles);
  if (time_.observer() != nullptr) [[unlikely]] {
    const ExceptionEntry entry{exception,      *vector & ~1u, frame_address,
                               return_address, cycles,        board_.requested_at(exception),
                               time_.now()};
    port_.observe(Observed{Observed::Entered, {}, entry, 0, 0, {}});
  }
  tail_chained_ = false;
  time_.exception_step_done();
}

bool ExceptionModel::has_handler(int exception) const {
  std::optional<std::uint32_t> vector = memory_.word(board_.vector_table() + 4 * exception);
  return vector && (*vector & ~1u) != default_handler;
}

// svc is taken at once as SVCall, returning to the instruction after it (`next`), when its vector leads
// to a handler of its own. SVCall has its reset priority 0 here (the system handler priorities are not
// modelled): with PRIMASK set or inside any handler it cannot be taken, and the chip escalates to
// HardFault, which ends the run.
void ExceptionModel::supervisor_call(std::uint32_t next) {
  const std::uint32_t at = next - 2;
  if (!has_handler(kSvCall)) {
    return run_.fault(kSvCall, next,
                      exception_name(kSvCall) + ": supervisor call at " + run_.where(at) + ", and no handler",
                      FaultKind::Trap);
  }
  engine_.read(entry_, "read registers");
  if ((entry_[8] & 1) != 0 || !active_.empty()) {
    return run_.fault(kHardFault, at,
                      "HardFault: SVCall escalated (" +
                          std::string(active_.empty() ? "PRIMASK set" : "in a handler") +
                          "): supervisor call at " + run_.where(at),
                      FaultKind::Trap);
  }
  take(kSvCall, next);
}

// A handler returns by loading EXC_RETURN into the PC: the CPU model cannot fetch there and reports it
// (on_cpu_exception), or a hooked `bx lr` is about to (on_return_site).
void ExceptionModel::exception_return(std::uint32_t exc_return, std::uint32_t sp) {
  int exception = active_.back();
  std::uint32_t expected = active_.size() > 1 ? kReturnToHandler : kReturnToThread;
  if (exc_return != expected) {
    return run_.fault(kHardFault, exc_return,
                      "HardFault: " + exception_name(exception) + " returned with EXC_RETURN " +
                          hex(exc_return) + ", expected " + hex(expected));
  }
  const std::uint8_t* stack = memory_.at(sp, kFrameBytes);
  if (stack == nullptr)
    return run_.fault(kHardFault, sp, "HardFault: unstacking at SP " + hex(sp) + " leaves RAM");
  std::array<std::uint32_t, kFrameWords> frame{};
  std::memcpy(frame.data(), stack, kFrameBytes);
  const std::uint32_t xpsr = frame[kXpsrSlot];
  for (int k = 0; k < kFrameWords; ++k) leave_[k] = frame[k];
  leave_[kReturnAddressSlot] |= 1;
  leave_[8] = sp + kFrameBytes + ((xpsr & kStackRealigned) != 0 ? 4 : 0);
  const std::uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
  leave_[9] = it;
  // The IT state is written only when there is one: a return into an IT block is rare.
  engine_.write(leave_, it != 0 ? 10 : 9, "leave the handler");

  // An exception due as the handler returns is tail-chained: no unstacking and stacking again. (Here
  // the frame is unstacked all the same and stacked again at the next block; the time is the chain's.)
  time_.catch_up_for_return();
  tail_chained_ =
      port_.exception_returned(exception, [this] { return (engine_.read(Register::Primask) & 1) != 0; });
  const unsigned cycles = tail_chained_ ? board::kTailChainCycles : board::kExceptionReturnCycles;
  time_.charge(cycles);
  if (time_.observer() != nullptr) [[unlikely]]
    port_.observe(
        Observed{Observed::Returned, {}, {}, static_cast<std::uint64_t>(exception), cycles, time_.now()});
  active_.pop_back();
  time_.set_exception(active());
  time_.exception_step_done();
}

void ExceptionModel::on_cpu_exception(std::uint32_t intno) {
  RegisterSet<2> now({Register::Pc, Register::Sp});
  engine_.read(now, "read PC and SP");
  const std::uint32_t pc = now[0], sp = now[1];
  if (intno == kPrefetchAbort && pc >= kExceptionReturnSpace && !active_.empty()) {
    watch_return_site();
    return exception_return(pc | 1, sp);
  }
  if (intno == kSupervisorCall) return supervisor_call(pc);
  cpu_fault(intno);
}

// Returning through the failed fetch at EXC_RETURN costs the CPU model a fault and a TLB miss each
// time; a code hook on the handler's `bx lr` returns before the branch instead. The hooked
// instruction is the last of the block that just branched to EXC_RETURN, in flash (so it stays what
// it is).
void ExceptionModel::watch_return_site() {
  constexpr std::uint16_t kBranchToLr = 0x4770;
  const std::uint32_t block = time_.last_block(), size = time_.last_block_size();
  const std::uint8_t* code = memory_.at(block, size);
  if (code == nullptr || block - kFlashBase >= kFlashSize) return;
  std::uint32_t offset = 0, length = 0;
  std::uint16_t first = 0;
  for (; offset < size; offset += length) {
    std::memcpy(&first, code + offset, 2);
    length = instruction_length(first);
  }
  const std::uint32_t site = block + offset - length;
  if (offset != size || first != kBranchToLr ||
      std::any_of(return_sites_.begin(), return_sites_.end(),
                  [&](const ReturnSite& s) { return s.address == site; })) {
    return;
  }
  return_sites_.push_back(
      {site, engine_.hook_code<&ExceptionModel::on_return_site>(*this, site, site, "hook a return site")});
  engine_.retranslate(site, 2, "retranslate a return site");
}

void ExceptionModel::forget_return_sites(std::uint32_t address, std::uint32_t length) {
  std::erase_if(return_sites_, [&](const ReturnSite& site) {
    if (site.address - address >= length) return false;
    engine_.remove(site.hook, "unhook a return site");
    return true;
  });
}

// Before a hooked `bx lr`: when it is about to leave a handler, the return happens here and the
// branch is not run. Inside an IT block the branch may not be taken: it is left to run, and so it is
// where a debugger stops.
void ExceptionModel::on_return_site(std::uint32_t address) {
  if (time_.debugger_watching() && debugger_stops_at(address)) [[unlikely]]
    return;
  RegisterSet<3> now({Register::Lr, Register::Sp, Register::Xpsr});
  engine_.read(now, "read LR, SP and xPSR");
  const std::uint32_t lr = now[0], sp = now[1], xpsr = now[2];
  if (lr < kExceptionReturnSpace || (lr & 1) == 0 || active_.empty() || (xpsr & kItBits) != 0) return;
  exception_return(lr, sp);
}

bool ExceptionModel::take_usage_fault(std::uint32_t pc) {
  if (!has_handler(kHardFault) || active() == kHardFault) return false;
  engine_.read(entry_, "read registers");
  take(kHardFault, pc);
  return true;
}

void ExceptionModel::cpu_fault(std::uint32_t intno) {
  std::uint32_t pc = engine_.read(Register::Pc);
  // (bkpt is left out: with a debugger attached the chip halts there instead.)
  const bool usage_fault =
      intno == kUndefined || intno == kNoCoprocessor || intno == kInvalidState || intno == kUnaligned;
  if (usage_fault && take_usage_fault(pc)) return;
  run_.fault(kHardFault, pc,
             exception_name(kHardFault) + ": " + cpu_fault_cause(intno) + " at " + run_.where(pc),
             cpu_fault_kind(intno));
}

bool ExceptionModel::on_bad_access(BadAccess access, std::uint32_t address, int size) {
  const std::string near = " (by the code near " + run_.where(engine_.read(Register::Pc)) + ")";
  const std::string what = std::to_string(size) + "-byte " + (access == BadAccess::Load ? "load" : "store");
  const std::string fault = exception_name(kHardFault) + ": ";
  if (access == BadAccess::StoreToFlash) {
    run_.fault(kHardFault, address, fault + what + " to flash at " + hex(address) + near);
  } else if (access == BadAccess::Fetch) {
    run_.fault(kHardFault, address,
               fault + "instruction fetch at " + hex(address) + ", outside the memory map");
  } else {
    run_.fault(kHardFault, address, fault + what + " at " + hex(address) + ", outside the memory map" + near);
  }
  return false;
}

void ExceptionModel::reached_default_handler() {
  if (active_.empty()) {
    std::uint32_t lr = engine_.read(Register::Lr);
    return run_.fault(0, lr & ~1u,
                      "Default_Handler reached outside any exception, return address " + run_.where(lr & ~1u),
                      FaultKind::Trap);
  }
  int exception = active_.back();
  std::optional<std::uint32_t> interrupted =
      memory_.word(engine_.read(Register::Sp) + 4 * kReturnAddressSlot);
  std::uint32_t address = interrupted.value_or(0);
  run_.fault(
      exception, address,
      exception_name(exception) + " has no handler: Default_Handler entered from " + run_.where(address),
      FaultKind::Trap);
}

}  // namespace emu
