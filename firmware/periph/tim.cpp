/*
 * Sets a timer's period and prescaler and switches its counter, reload buffering and interrupts by
 * changing single register bits.
 */
#include "periph/tim.h"

#include "periph/bits.h"

void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState state) {
  set_or_clear(TIMx->CR1, TIM_CR1_CEN, state != DISABLE);
}

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, const TIM_TimeBaseInitTypeDef* init) {
  TIMx->ARR = init->TIM_Period;
  TIMx->PSC = init->TIM_Prescaler;
  // The prescaler is buffered; this update event loads it now instead of at the next overflow.
  TIMx->EGR = TIM_EGR_UG;
}

void TIM_ARRPreloadConfig(TIM_TypeDef* TIMx, FunctionalState state) {
  set_or_clear(TIMx->CR1, TIM_CR1_ARPE, state != DISABLE);
}

void TIM_ITConfig(TIM_TypeDef* TIMx, std::uint16_t it, FunctionalState state) {
  set_or_clear(TIMx->DIER, it, state != DISABLE);
}
