// General-purpose I/O ports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "periph/platform.h"
#include "periph/types.h"

struct GPIO_TypeDef {
  reg<std::uint32_t> MODER;
  reg<std::uint32_t> OTYPER;
  reg<std::uint32_t> OSPEEDR;
  reg<std::uint32_t> PUPDR;
  reg<std::uint32_t> IDR;
  reg<std::uint32_t> ODR;
  reg<std::uint16_t> BSRRL;  // writing 1 sets the ODR bit
  reg<std::uint16_t> BSRRH;  // writing 1 clears the ODR bit
  reg<std::uint32_t> LCKR;
  reg<std::uint32_t> AFR[2];
};
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10 && offsetof(GPIO_TypeDef, BSRRL) == 0x18 &&
              offsetof(GPIO_TypeDef, BSRRH) == 0x1A && offsetof(GPIO_TypeDef, AFR) == 0x20 &&
              sizeof(GPIO_TypeDef) == 0x28);

inline constexpr std::uint32_t GPIOC_BASE = 0x40020800;
inline constexpr std::uint32_t GPIOD_BASE = 0x40020C00;
#define GPIOC TEMPNODE_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD TEMPNODE_BLOCK(GPIO_TypeDef, GPIOD_BASE)

inline constexpr std::uint16_t GPIO_Pin_3 = 1u << 3;
inline constexpr std::uint16_t GPIO_Pin_10 = 1u << 10;
inline constexpr std::uint16_t GPIO_Pin_11 = 1u << 11;
inline constexpr std::uint8_t GPIO_PinSource10 = 10;
inline constexpr std::uint8_t GPIO_PinSource11 = 11;
inline constexpr std::uint8_t GPIO_AF_USART3 = 7;

// Field values as the mode, speed, output type and pull registers code them.
enum GPIO_Mode_t : std::uint8_t { GPIO_Mode_IN = 0, GPIO_Mode_OUT = 1, GPIO_Mode_AF = 2, GPIO_Mode_AN = 3 };
enum GPIO_Speed_t : std::uint8_t {
  GPIO_Speed_2MHz = 0,
  GPIO_Speed_25MHz = 1,
  GPIO_Speed_50MHz = 2,
  GPIO_Speed_100MHz = 3
};
enum GPIO_OType_t : std::uint8_t { GPIO_OType_PP = 0, GPIO_OType_OD = 1 };
enum GPIO_PuPd_t : std::uint8_t { GPIO_PuPd_NOPULL = 0, GPIO_PuPd_UP = 1, GPIO_PuPd_DOWN = 2 };

struct GPIO_InitTypeDef {
  std::uint32_t GPIO_Pin;  // mask of the pins to configure
  GPIO_Mode_t GPIO_Mode;
  GPIO_Speed_t GPIO_Speed;
  GPIO_OType_t GPIO_OType;
  GPIO_PuPd_t GPIO_PuPd;
};

// Configures every pin of the mask; the other pins of the port keep their settings.
void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* init);
void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, std::uint16_t pin_source, std::uint8_t af);
// Bit_SET when the input data bit of `pin` (a one-bit mask) is 1.
BitAction GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, std::uint16_t pin);
