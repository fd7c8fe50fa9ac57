// The chip's memory map as the board models it: where each register block lies, on which bus, behind
// which clock-enable bit, and which interrupt it raises. The board maps its models and clock gates
// from this table; the native run and the emulated core take their address spaces from it.
#pragma once

// Only <cstdint>: the host build of the firmware sees this header through its register layer.
#include <cstdint>

namespace board {

enum class Bus : std::uint8_t { Ahb1, Apb1, Apb2, Ppb };  // Ppb: the core's private peripheral bus

// A peripheral's clock-enable bit in the RCC's enable register of its bus.
struct ClockGate {
  Bus bus;
  unsigned bit;
};

struct MemoryBlock {
  const char* name;  // as the reference manual names it: "RCC", "USART3"
  std::uint32_t base;
  std::uint32_t size;
  Bus bus;
  int enable_bit;  // kAlwaysClocked: no enable bit
  int irq;         // kNoIrq: raises none

  constexpr bool contains(std::uint32_t address) const { return address - base < size; }
  constexpr ClockGate gate() const { return {bus, static_cast<unsigned>(enable_bit)}; }
};
inline constexpr int kAlwaysClocked = -1;
inline constexpr int kNoIrq = -1;

namespace memory_map {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 1u << 20;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 128u << 10;
inline constexpr std::uint32_t kPeripheralBase = 0x40000000;  // peripheral space: 0x40000000-0x5FFFFFFF
inline constexpr std::uint32_t kPeripheralSize = 0x20000000;
inline constexpr std::uint32_t kSystemBase = 0xE000E000;  // the system control space
inline constexpr std::uint32_t kSystemSize = 0x1000;

inline constexpr MemoryBlock kTim6{"TIM6", 0x40001000, 0x400, Bus::Apb1, 4, 54};
inline constexpr MemoryBlock kTim7{"TIM7", 0x40001400, 0x400, Bus::Apb1, 5, 55};
inline constexpr MemoryBlock kUsart2{"USART2", 0x40004400, 0x400, Bus::Apb1, 17, 38};
inline constexpr MemoryBlock kUsart3{"USART3", 0x40004800, 0x400, Bus::Apb1, 18, 39};
inline constexpr MemoryBlock kPwr{"PWR", 0x40007000, 0x400, Bus::Apb1, 28, kNoIrq};
inline constexpr MemoryBlock kUsart1{"USART1", 0x40011000, 0x400, Bus::Apb2, 4, 37};
inline constexpr MemoryBlock kUsart6{"USART6", 0x40011400, 0x400, Bus::Apb2, 5, 71};
inline constexpr MemoryBlock kGpioA{"GPIOA", 0x40020000, 0x400, Bus::Ahb1, 0, kNoIrq};
inline constexpr MemoryBlock kGpioB{"GPIOB", 0x40020400, 0x400, Bus::Ahb1, 1, kNoIrq};
inline constexpr MemoryBlock kGpioC{"GPIOC", 0x40020800, 0x400, Bus::Ahb1, 2, kNoIrq};
inline constexpr MemoryBlock kGpioD{"GPIOD", 0x40020C00, 0x400, Bus::Ahb1, 3, kNoIrq};
inline constexpr MemoryBlock kRcc{"RCC", 0x40023800, 0x400, Bus::Ahb1, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kFlash{"FLASH", 0x40023C00, 0x400, Bus::Ahb1, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kSysTick{"SysTick", 0xE000E010, 0x10, Bus::Ppb, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kNvic{"NVIC", 0xE000E100, 0x400, Bus::Ppb, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kScb{"SCB", 0xE000ED00, 0x90, Bus::Ppb, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kDemcr{"DEMCR", 0xE000EDFC, 4, Bus::Ppb, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kDwt{"DWT", 0xE0001000, 0x1000, Bus::Ppb, kAlwaysClocked, kNoIrq};
inline constexpr MemoryBlock kDbgmcu{"DBGMCU", 0xE0042000, 0x1000, Bus::Ppb, kAlwaysClocked, kNoIrq};

inline constexpr MemoryBlock kBlocks[] = {kTim6,  kTim7,  kUsart2, kUsart3, kPwr,   kUsart1, kUsart6,
                                          kGpioA, kGpioB, kGpioC,  kGpioD,  kRcc,   kFlash,  kSysTick,
                                          kNvic,  kScb,   kDemcr,  kDwt,    kDbgmcu};

// The basic timers, whose update interrupt can be a periodic tick.
inline constexpr MemoryBlock kBasicTimers[] = {kTim6, kTim7};
// The basic timer that raises IRQ `irq`, or none.
constexpr const MemoryBlock* basic_timer_raising(int irq) {
  for (const MemoryBlock& timer : kBasicTimers) {
    if (timer.irq == irq) return &timer;
  }
  return nullptr;
}

// The address range of each bus in the peripheral space, for the time its transfers take: every
// address there (a block's or not) crosses its bus. AHB covers AHB1 and AHB2.
struct BusSpan {
  Bus bus;
  std::uint32_t base;
  std::uint32_t size;
  constexpr bool contains(std::uint32_t address) const { return address - base < size; }
};
inline constexpr BusSpan kApb1Span{Bus::Apb1, 0x40000000, 0x10000};
inline constexpr BusSpan kApb2Span{Bus::Apb2, 0x40010000, 0x10000};
inline constexpr BusSpan kAhbSpan{Bus::Ahb1, 0x40020000, 0x20000000};
inline constexpr BusSpan kBusSpans[] = {kApb1Span, kApb2Span, kAhbSpan};

// Each block of the peripheral space lies in the span of its bus.
constexpr bool blocks_on_their_bus() {
  for (const MemoryBlock& block : kBlocks) {
    if (block.bus == Bus::Ppb) continue;
    bool on_it = false;
    for (const BusSpan& span : kBusSpans)
      on_it = on_it || (span.bus == block.bus && span.contains(block.base) &&
                        span.contains(block.base + block.size - 1));
    if (!on_it) return false;
  }
  return true;
}
static_assert(blocks_on_their_bus());

// The block an address lies in, or none.
constexpr const MemoryBlock* block_at(std::uint32_t address) {
  for (const MemoryBlock& block : kBlocks) {
    if (block.contains(address)) return &block;
  }
  return nullptr;
}

}  // namespace memory_map
}  // namespace board
