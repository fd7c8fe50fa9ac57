#include "periph/nvic.h"

#include "periph/system.h"

namespace {

constexpr unsigned kPriorityBits = 4;  // implemented in the upper half of each priority byte

// How many of the implemented priority bits the grouping (AIRCR PRIGROUP) gives to the sub-priority.
unsigned sub_priority_bits() {
  const unsigned prigroup = (SCB->AIRCR >> 8) & 0x7;
  return prigroup + 1 > 8 - kPriorityBits ? prigroup + 1 - (8 - kPriorityBits) : 0;
}

std::uint8_t priority_byte(std::uint8_t preemption, std::uint8_t sub) {
  const unsigned sub_bits = sub_priority_bits();
  const unsigned pre_mask = (1u << (kPriorityBits - sub_bits)) - 1;
  const unsigned sub_mask = (1u << sub_bits) - 1;
  const unsigned level = ((preemption & pre_mask) << sub_bits) | (sub & sub_mask);
  return static_cast<std::uint8_t>(level << (8 - kPriorityBits));
}

}  // namespace

void NVIC_Init(const NVIC_InitTypeDef* init) {
  const std::uint8_t channel = init->NVIC_IRQChannel;
  if (channel >= NVIC_IRQ_COUNT) return;
  const std::uint32_t bit = 1u << (channel & 0x1F);
  if (init->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[channel >> 5] = bit;
    return;
  }
  NVIC->IPR[channel] =
      priority_byte(init->NVIC_IRQChannelPreemptionPriority, init->NVIC_IRQChannelSubPriority);
  NVIC->ISER[channel >> 5] = bit;
}
