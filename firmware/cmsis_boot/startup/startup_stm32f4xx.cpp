// Vector table, reset entry and stack of the image. Every handler is a weak alias of Default_Handler,
// so a module that defines a function of the same name takes the vector over at link time.
#include <cstdint>

int main();

extern "C" {

// Set by the linker description.
extern std::uint32_t _sidata[];  // initial values of .data, in flash
extern std::uint32_t _sdata[];
extern std::uint32_t _edata[];
extern std::uint32_t _sbss[];
extern std::uint32_t _ebss[];

// The one stack, shared by main and the handlers; it grows down from its end.
alignas(8) __attribute__((section(".stack"), used)) std::uint32_t pulStack[512];

// An unexpected interrupt or a fault stops the system here until the next reset.
void Default_Handler(void) {
  for (;;) {
  }
}

// Copies the initial values of .data and clears .bss, word by word, then runs main. There are no static
// constructors to run, and the floating-point unit stays off: all float work is done in software.
void Default_Reset_Handler(void) {
  const std::uint32_t* from = _sidata;
  for (std::uint32_t* to = _sdata; to < _edata; ++to) *to = *from++;
  for (std::uint32_t* to = _sbss; to < _ebss; ++to) *to = 0;
  main();
  for (;;) {
  }
}

void Reset_Handler(void) __attribute__((weak, alias("Default_Reset_Handler")));

#define TEMPNODE_SYSTEM_HANDLERS(X) \
  X(NMI_Handler)                    \
  X(HardFault_Handler)              \
  X(MemManage_Handler)              \
  X(BusFault_Handler)               \
  X(UsageFault_Handler)             \
  X(SVC_Handler)                    \
  X(DebugMon_Handler)               \
  X(PendSV_Handler)                 \
  X(SysTick_Handler)

// IRQ 0 to 81, in order.
// clang-format off
#define TEMPNODE_IRQ_HANDLERS(X)                                                \
  /*  0 */ X(WWDG_IRQHandler) X(PVD_IRQHandler) X(TAMP_STAMP_IRQHandler)                            \
  /*  3 */ X(RTC_WKUP_IRQHandler) X(FLASH_IRQHandler) X(RCC_IRQHandler)                             \
  /*  6 */ X(EXTI0_IRQHandler) X(EXTI1_IRQHandler) X(EXTI2_IRQHandler)                              \
  /*  9 */ X(EXTI3_IRQHandler) X(EXTI4_IRQHandler) X(DMA1_Stream0_IRQHandler)                       \
  /* 12 */ X(DMA1_Stream1_IRQHandler) X(DMA1_Stream2_IRQHandler) X(DMA1_Stream3_IRQHandler)         \
  /* 15 */ X(DMA1_Stream4_IRQHandler) X(DMA1_Stream5_IRQHandler) X(DMA1_Stream6_IRQHandler)         \
  /* 18 */ X(ADC_IRQHandler) X(CAN1_TX_IRQHandler) X(CAN1_RX0_IRQHandler)                           \
  /* 21 */ X(CAN1_RX1_IRQHandler) X(CAN1_SCE_IRQHandler) X(EXTI9_5_IRQHandler)                      \
  /* 24 */ X(TIM1_BRK_TIM9_IRQHandler) X(TIM1_UP_TIM10_IRQHandler) X(TIM1_TRG_COM_TIM11_IRQHandler) \
  /* 27 */ X(TIM1_CC_IRQHandler) X(TIM2_IRQHandler) X(TIM3_IRQHandler)                              \
  /* 30 */ X(TIM4_IRQHandler) X(I2C1_EV_IRQHandler) X(I2C1_ER_IRQHandler)                           \
  /* 33 */ X(I2C2_EV_IRQHandler) X(I2C2_ER_IRQHandler) X(SPI1_IRQHandler)                           \
  /* 36 */ X(SPI2_IRQHandler) X(USART1_IRQHandler) X(USART2_IRQHandler)                             \
  /* 39 */ X(USART3_IRQHandler) X(EXTI15_10_IRQHandler) X(RTC_Alarm_IRQHandler)                     \
  /* 42 */ X(OTG_FS_WKUP_IRQHandler) X(TIM8_BRK_TIM12_IRQHandler) X(TIM8_UP_TIM13_IRQHandler)       \
  /* 45 */ X(TIM8_TRG_COM_TIM14_IRQHandler) X(TIM8_CC_IRQHandler) X(DMA1_Stream7_IRQHandler)        \
  /* 48 */ X(FSMC_IRQHandler) X(SDIO_IRQHandler) X(TIM5_IRQHandler)                                 \
  /* 51 */ X(SPI3_IRQHandler) X(UART4_IRQHandler) X(UART5_IRQHandler)                               \
  /* 54 */ X(TIM6_DAC_IRQHandler) X(TIM7_IRQHandler) X(DMA2_Stream0_IRQHandler)                     \
  /* 57 */ X(DMA2_Stream1_IRQHandler) X(DMA2_Stream2_IRQHandler) X(DMA2_Stream3_IRQHandler)         \
  /* 60 */ X(DMA2_Stream4_IRQHandler) X(ETH_IRQHandler) X(ETH_WKUP_IRQHandler)                      \
  /* 63 */ X(CAN2_TX_IRQHandler) X(CAN2_RX0_IRQHandler) X(CAN2_RX1_IRQHandler)                      \
  /* 66 */ X(CAN2_SCE_IRQHandler) X(OTG_FS_IRQHandler) X(DMA2_Stream5_IRQHandler)                   \
  /* 69 */ X(DMA2_Stream6_IRQHandler) X(DMA2_Stream7_IRQHandler) X(USART6_IRQHandler)               \
  /* 72 */ X(I2C3_EV_IRQHandler) X(I2C3_ER_IRQHandler) X(OTG_HS_EP1_OUT_IRQHandler)                 \
  /* 75 */ X(OTG_HS_EP1_IN_IRQHandler) X(OTG_HS_WKUP_IRQHandler) X(OTG_HS_IRQHandler)               \
  /* 78 */ X(DCMI_IRQHandler) X(CRYP_IRQHandler) X(HASH_RNG_IRQHandler)                             \
  /* 81 */ X(FPU_IRQHandler)
// clang-format on

#define TEMPNODE_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
TEMPNODE_SYSTEM_HANDLERS(TEMPNODE_WEAK_HANDLER)
TEMPNODE_IRQ_HANDLERS(TEMPNODE_WEAK_HANDLER)
#undef TEMPNODE_WEAK_HANDLER

// A vector table word: the initial stack pointer, a handler, or 0 for a reserved word.
union Vector {
  std::uint32_t* stack_top;
  void (*handler)(void);
};

inline constexpr unsigned kVectorCount = 16 + 82;  // system words, then the interrupt lines
extern const Vector g_pfnVectors[kVectorCount];

#define TEMPNODE_VECTOR(name) {.handler = name},
// clang-format off
__attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[kVectorCount] = {
    {.stack_top = pulStack + sizeof pulStack / sizeof pulStack[0]},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    {.handler = nullptr}, {.handler = nullptr}, {.handler = nullptr}, {.handler = nullptr},
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    {.handler = nullptr},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    TEMPNODE_IRQ_HANDLERS(TEMPNODE_VECTOR)};
// clang-format on
#undef TEMPNODE_VECTOR

}  // extern "C"

static_assert(sizeof(Vector) == 4);
