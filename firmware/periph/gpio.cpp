#include "periph/gpio.h"

#include "periph/bits.h"

void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* init) {
  const bool drives = init->GPIO_Mode == GPIO_Mode_OUT || init->GPIO_Mode == GPIO_Mode_AF;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if ((init->GPIO_Pin & (1u << pin)) == 0) continue;
    // The mode goes last, so that the pin starts to drive with its final output type and speed.
    if (drives) {
      write_field(GPIOx->OSPEEDR, pin * 2, 2, init->GPIO_Speed);
      write_field(GPIOx->OTYPER, pin, 1, init->GPIO_OType);
    }
    write_field(GPIOx->PUPDR, pin * 2, 2, init->GPIO_PuPd);
    write_field(GPIOx->MODER, pin * 2, 2, init->GPIO_Mode);
  }
}

void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, std::uint16_t pin_source, std::uint8_t af) {
  if (pin_source > 15) return;
  write_field(GPIOx->AFR[pin_source >> 3], (pin_source & 0x7u) * 4, 4, af);
}

BitAction GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, std::uint16_t pin) {
  return (GPIOx->IDR & pin) != 0 ? Bit_SET : Bit_RESET;
}
