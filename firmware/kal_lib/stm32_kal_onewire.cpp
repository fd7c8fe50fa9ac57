#include "kal_lib/stm32_kal_onewire.h"

#include <cstring>

#include "periph/gpio.h"
#include "periph/nvic.h"
#include "periph/rcc.h"
#include "periph/tim.h"
#include "stdio/printf.h"

using firmware_stdio::sprintf;

std::uint8_t one_wire_rom_code[OW_ROM_CODE_LEN];
std::uint8_t ow_ascii_err_flag;
isr_shared<std::uint32_t> ow_akt_delay;

namespace {

constexpr std::uint16_t kLinePin = GPIO_Pin_3;  // PD3

// Timing in us.
constexpr std::uint32_t kResetIdle = 100;
constexpr std::uint32_t kResetLow = 560;
constexpr std::uint32_t kPresenceWait = 20;
constexpr std::uint32_t kPresenceWindow = 300;
constexpr std::uint32_t kPresenceMinLow = 30;  // a presence pulse is longer than this
constexpr std::uint32_t kLevelWait = 50;
constexpr std::uint32_t kResetRecovery = 120;
constexpr std::uint32_t kWriteLongLow = 80;    // write 0: low; write 1: released afterwards
constexpr std::uint32_t kWrite1Low = 5;        // the devices sample 15 µs after the fall at the earliest
constexpr std::uint32_t kWrite0Recovery = 10;  // a rise of up to 6 µs, then 1 µs high
// A read slot: low for at least 1 µs, released at least 6 µs before the sample so that a 1 has risen, and
// sampled before a sender of a 0 may let go, 15 µs after the fall. A wait lasts its count to within the
// spread of the tick handler's reaction; the code around the two waits adds 80-105 core cycles with a warm
// flash cache, some 100 more cold, and one USART3 receive interrupt up to 210: on the chip the sample
// comes 11.5-13.5 µs after the fall and at least 8.8 µs after the release. The slot then lasts 71 µs and
// more: the latest sender lets its 0 go 60 µs after the fall, and on any line slow enough to leave a 1 just
// in time for the sample (a rise of 9.5 µs) that 0 has risen too and the line has stood high for the
// recovery of 1 µs before the next slot falls.
constexpr std::uint32_t kReadLow = 2;
constexpr std::uint32_t kReadSample = 9;
constexpr std::uint32_t kReadRecovery = 60;

constexpr std::uint8_t kReadRom = 0x33;

void clear_rom_code() {
  for (std::uint8_t& byte : one_wire_rom_code) byte = 0;
}

// The output latch is set while the pin is still an input, so the pin starts to drive already released:
// set-up puts no pulse on the line.
void P_OW_InitGPIO() {
  RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);
  P_OW_DataHi();
  const GPIO_InitTypeDef line{.GPIO_Pin = kLinePin,
                              .GPIO_Mode = GPIO_Mode_OUT,
                              .GPIO_Speed = GPIO_Speed_50MHz,
                              .GPIO_OType = GPIO_OType_OD,
                              .GPIO_PuPd = GPIO_PuPd_UP};
  GPIO_Init(GPIOD, &line);
}

// 84 MHz / (1 + 1) = 42 MHz counts, an update every 41 + 1 counts: one tick per microsecond.
void P_OW_InitTIM() {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM7, ENABLE);
  TIM_Cmd(TIM7, DISABLE);
  const TIM_TimeBaseInitTypeDef base{.TIM_Prescaler = 1,
                                     .TIM_CounterMode = TIM_CounterMode_Up,
                                     .TIM_Period = 41,
                                     .TIM_ClockDivision = TIM_CKD_DIV1};
  TIM_TimeBaseInit(TIM7, &base);
  TIM_ARRPreloadConfig(TIM7, ENABLE);
}

void P_OW_InitNVIC() {
  TIM_ITConfig(TIM7, TIM_IT_Update, ENABLE);
  const NVIC_InitTypeDef channel{.NVIC_IRQChannel = TIM7_IRQn,
                                 .NVIC_IRQChannelPreemptionPriority = 0,
                                 .NVIC_IRQChannelSubPriority = 0,
                                 .NVIC_IRQChannelCmd = ENABLE};
  NVIC_Init(&channel);
}

// The timer keeps its counter and prescaler while stopped, so the first tick of a count comes after
// anything from one count to a full period.
void start_ticks() {
  ow_akt_delay = 0;
  TIM_Cmd(TIM7, ENABLE);
}

void stop_ticks() { TIM_Cmd(TIM7, DISABLE); }

// How the reset and every slot begin: the line driven low for `low` us, then released for `released` us.
void P_OW_Pulse(std::uint32_t low, std::uint32_t released) {
  P_OW_DataLo();
  P_OW_Delay_us(low);
  P_OW_DataHi();
  P_OW_Delay_us(released);
}

std::uint8_t P_OW_ASC2HEX(std::uint8_t ascii) {
  if (ascii >= '0' && ascii <= '9') return ascii - 0x30;
  if (ascii >= 'A' && ascii <= 'F') return ascii - 0x37;
  if (ascii >= 'a' && ascii <= 'f') return ascii - 0x57;
  ow_ascii_err_flag = 1;
  return 0;
}

std::uint8_t P_OW_STR2HEX(const char* ptr, std::uint8_t start) {
  const char* pair = ptr + start;
  const std::uint8_t high = P_OW_ASC2HEX(static_cast<std::uint8_t>(pair[0]));
  return static_cast<std::uint8_t>((high << 4) + P_OW_ASC2HEX(static_cast<std::uint8_t>(pair[1])));
}

}  // namespace

void P_OW_DataLo(void) { GPIOD->BSRRH = kLinePin; }

void P_OW_DataHi(void) { GPIOD->BSRRL = kLinePin; }

BitAction P_OW_DataRead(void) { return GPIO_ReadInputDataBit(GPIOD, kLinePin); }

void P_OW_Delay_us(std::uint32_t delay) {
  start_ticks();
  while (ow_akt_delay < delay) {
  }
  stop_ticks();
}

std::uint32_t P_OW_Mess_Lo_us(std::uint32_t delay) {
  std::uint32_t ret_wert = 0;
  std::uint32_t start_pos = 0;  // 0: not latched yet
  std::uint32_t stop_pos = 0;
  start_ticks();
  do {
    const BitAction level = P_OW_DataRead();
    if (level == Bit_RESET && start_pos == 0) start_pos = ow_akt_delay;
    if (level == Bit_SET && start_pos != 0 && stop_pos == 0) stop_pos = ow_akt_delay;
  } while (ow_akt_delay < delay);
  stop_ticks();
  if (stop_pos > start_pos) ret_wert = stop_pos - start_pos;
  return ret_wert;
}

void TIM7_IRQHandler(void) {
  if (TIM_GetITStatus(TIM7, TIM_IT_Update) != RESET) {
    TIM_ClearITPendingBit(TIM7, TIM_IT_Update);
    ow_akt_delay = ow_akt_delay + 1;
  }
}

void Kal_OneWire_Init(void) {
  static std::uint32_t init_ok = 0;
  if (init_ok != 0) return;
  P_OW_InitGPIO();
  P_OW_InitTIM();
  P_OW_InitNVIC();
  clear_rom_code();
  init_ok = 1;
}

ErrorStatus Kal_OneWire_ResetSequenz(void) {
  ErrorStatus result = ERROR;
  P_OW_Delay_us(kResetIdle);
  P_OW_Pulse(kResetLow, kPresenceWait);
  const std::uint32_t lo_time = P_OW_Mess_Lo_us(kPresenceWindow);
  P_OW_Delay_us(kLevelWait);
  const BitAction hi_pegel = P_OW_DataRead();
  P_OW_Delay_us(kResetRecovery);
  if (lo_time > kPresenceMinLow && hi_pegel == Bit_SET) result = SUCCESS;
  return result;
}

void Kal_OneWire_WriteBitLo(void) { P_OW_Pulse(kWriteLongLow, kWrite0Recovery); }

void Kal_OneWire_WriteBitHi(void) { P_OW_Pulse(kWrite1Low, kWriteLongLow); }

BitAction Kal_OneWire_ReadBit(void) {
  P_OW_Pulse(kReadLow, kReadSample);
  const BitAction level = P_OW_DataRead();
  P_OW_Delay_us(kReadRecovery);
  return level;
}

void Kal_OneWire_WriteByte(std::uint8_t wert) {
  for (std::uint8_t bit_maske = 0x01; bit_maske != 0; bit_maske = static_cast<std::uint8_t>(bit_maske << 1)) {
    if ((wert & bit_maske) == 0) {
      Kal_OneWire_WriteBitLo();
    } else {
      Kal_OneWire_WriteBitHi();
    }
  }
}

std::uint8_t Kal_OneWire_ReadByte(void) {
  std::uint8_t wert = 0;
  for (std::uint8_t bit_maske = 0x01; bit_maske != 0; bit_maske = static_cast<std::uint8_t>(bit_maske << 1)) {
    if (Kal_OneWire_ReadBit() == Bit_SET) wert |= bit_maske;
  }
  return wert;
}

ErrorStatus Kal_OneWire_ReadRomCode(void) {
  if (Kal_OneWire_ResetSequenz() != SUCCESS) {
    clear_rom_code();
    return ERROR;
  }
  Kal_OneWire_WriteByte(kReadRom);
  for (std::uint8_t& byte : one_wire_rom_code) byte = Kal_OneWire_ReadByte();
  Kal_OneWire_ResetSequenz();
  return Kal_OneWire_CheckCrc(one_wire_rom_code, OW_ROM_CODE_LEN);
}

ErrorStatus Kal_OneWire_Str2RomCode(const char* rom_code) {
  ErrorStatus result = ERROR;
  if (rom_code == nullptr || std::strlen(rom_code) != OW_ROM_TEXT_LEN) return result;
  ow_ascii_err_flag = 0;
  for (std::uint8_t i = 0; i < OW_ROM_CODE_LEN; ++i) one_wire_rom_code[i] = P_OW_STR2HEX(rom_code, 2 * i);
  if (ow_ascii_err_flag == 0) result = SUCCESS;
  return result;
}

void Kal_OneWire_RomCode2Str(char* rom_code) {
  if (rom_code == nullptr) return;
  const std::uint8_t* b = one_wire_rom_code;
  sprintf(rom_code, "%02X%02X%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

std::uint8_t Kal_OneWire_Crc8(const std::uint8_t* data, std::uint8_t length) {
  std::uint8_t crc = 0;
  for (std::uint8_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc;
}

ErrorStatus Kal_OneWire_CheckCrc(const std::uint8_t* data, std::uint8_t length) {
  if (data == nullptr || length == 0) return ERROR;
  std::uint8_t any_bit = 0;
  for (std::uint8_t i = 0; i < length; ++i) any_bit |= data[i];
  const std::uint8_t last = length - 1;
  return any_bit != 0 && Kal_OneWire_Crc8(data, last) == data[last] ? SUCCESS : ERROR;
}
