#include "emu/exceptions.h"

#include <array>
#include <string_view>

namespace emu {

namespace {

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

}  // namespace emu
