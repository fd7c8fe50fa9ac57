#include "kal_lib/stm32_kal_ds18xx.h"

#include "kal_lib/stm32_kal_onewire.h"
#include "stdio/printf.h"

using firmware_stdio::sprintf;

std::uint8_t ds_data_read[DS18XX_SCRATCHPAD_LEN];

namespace {

constexpr std::uint8_t kMatchRom = 0x55;
constexpr std::uint8_t kConvertT = 0x44;
constexpr std::uint8_t kReadScratchpad = 0xBE;
constexpr std::uint8_t kWriteScratchpad = 0x4E;
constexpr std::uint8_t kCopyScratchpad = 0x48;

constexpr std::uint8_t kAlarmHigh = 0x7F;  // +127: the alarm limits at the ends of their range
constexpr std::uint8_t kAlarmLow = 0x80;   // -128

// A conversion or copy in progress answers read slots with 0; give up after this many slots.
constexpr std::uint32_t kPollSlots = 50000;

constexpr std::uint8_t kTypDS1822B20 = 0;
constexpr std::uint8_t kTypDS1820S20 = 1;

// Reset, then Match ROM with the code in one_wire_rom_code. ERROR, with nothing sent, when no device
// answered the reset.
ErrorStatus P_DS18XX_Select() {
  if (Kal_OneWire_ResetSequenz() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kMatchRom);
  for (const std::uint8_t byte : one_wire_rom_code) Kal_OneWire_WriteByte(byte);
  return SUCCESS;
}

// Read slots until the device reports completion with a 1; a 1 first read in the last slot still
// counts as not done.
ErrorStatus P_DS18XX_WaitDone() {
  std::uint32_t timeout = 0;
  BitAction wait_bit;
  do {
    wait_bit = Kal_OneWire_ReadBit();
    ++timeout;
  } while (wait_bit == Bit_RESET && timeout < kPollSlots);
  return timeout < kPollSlots ? SUCCESS : ERROR;
}

}  // namespace

ErrorStatus Kal_DS18XX_Init(void) {
  Kal_OneWire_Init();
  return Kal_OneWire_ResetSequenz();
}

float P_DS18XX_readTemp(const char* rom_code, std::uint8_t typ) {
  float result = DS18XX_TEMP_ERROR;
  if (Kal_OneWire_Str2RomCode(rom_code) != SUCCESS) return result;
  if (P_DS18XX_Select() != SUCCESS) return result;
  Kal_OneWire_WriteByte(kConvertT);
  if (P_DS18XX_WaitDone() != SUCCESS) {
    Kal_OneWire_ResetSequenz();
    return result;
  }
  if (P_DS18XX_Select() != SUCCESS) return result;
  Kal_OneWire_WriteByte(kReadScratchpad);
  for (std::uint8_t& byte : ds_data_read) byte = Kal_OneWire_ReadByte();
  Kal_OneWire_ResetSequenz();
  if (Kal_OneWire_CheckCrc(ds_data_read, DS18XX_SCRATCHPAD_LEN) != SUCCESS) return result;
  if (typ == kTypDS1822B20) result = P_DS1822B20_calcTemp();
  if (typ == kTypDS1820S20) result = P_DS1820S20_calcTemp();
  return result;
}

float Kal_DS1822B20_ReadTemp(const char* rom_code) { return P_DS18XX_readTemp(rom_code, kTypDS1822B20); }

float Kal_DS1820S20_ReadTemp(const char* rom_code) { return P_DS18XX_readTemp(rom_code, kTypDS1820S20); }

// The temperature word with bits 11-14 taken as copies of the sign and the low bits that the
// resolution leaves undefined taken as 0. The configuration bits 6-5 give the resolution, 9 to 12 bits.
float P_DS1822B20_calcTemp(void) {
  static constexpr float kStep[4] = {0.5f, 0.25f, 0.125f, 0.0625f};
  const std::uint8_t data_lo = ds_data_read[0];
  const std::uint8_t data_hi = ds_data_read[1];
  const std::uint8_t conf_reg = ds_data_read[4];
  const unsigned resolution = (conf_reg & 0x60) >> 5;
  const unsigned undefined_bits = 3 - resolution;
  const std::uint16_t mask = 0x7FF >> undefined_bits;
  std::uint16_t raw_temp =
      static_cast<std::uint16_t>(((data_hi & 0x07) << (8 - undefined_bits)) | (data_lo >> undefined_bits));
  float step = kStep[resolution];
  if ((data_hi & 0x80) != 0) {
    raw_temp = static_cast<std::uint16_t>((raw_temp ^ mask) + 1);
    step = -step;
  }
  return static_cast<float>(raw_temp) * step;
}

float P_DS1820S20_calcTemp(void) {
  const std::uint8_t data_lo = ds_data_read[0];
  const std::uint8_t data_hi = ds_data_read[1];
  std::uint8_t raw_temp = data_lo;
  float step = 0.5f;
  if ((data_hi & 0x80) != 0) {
    raw_temp = static_cast<std::uint8_t>(~raw_temp);
    raw_temp = static_cast<std::uint8_t>(raw_temp + 1);
    step = -step;
  }
  return static_cast<float>(raw_temp) * step;
}

ErrorStatus Kal_DS1822B20_SetResolution(const char* rom_code, std::uint8_t bit) {
  const std::uint8_t conf_reg = bit >= 9 && bit <= 12 ? static_cast<std::uint8_t>((bit - 9) << 5) : 0x00;
  if (Kal_OneWire_Str2RomCode(rom_code) != SUCCESS) return ERROR;
  if (P_DS18XX_Select() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kWriteScratchpad);
  Kal_OneWire_WriteByte(kAlarmHigh);
  Kal_OneWire_WriteByte(kAlarmLow);
  Kal_OneWire_WriteByte(conf_reg);
  Kal_OneWire_ResetSequenz();
  return SUCCESS;
}

ErrorStatus Kal_DS1822B20_WriteResolution(const char* rom_code, std::uint8_t bit) {
  if (Kal_DS1822B20_SetResolution(rom_code, bit) != SUCCESS) return ERROR;
  if (P_DS18XX_Select() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kCopyScratchpad);
  const ErrorStatus done = P_DS18XX_WaitDone();
  Kal_OneWire_ResetSequenz();
  return done;
}

void Kal_DS18XX_TempToStr(float wert, char* ptr) {
  if (ptr == nullptr) return;
  // The integer part must fit 16 bits; NaN fails both comparisons.
  if (!(wert > -32769.0f && wert < 32768.0f)) wert = DS18XX_TEMP_ERROR;
  auto vorkomma = static_cast<std::int16_t>(static_cast<std::int32_t>(wert));
  const float rest = wert >= 0.0f ? wert - vorkomma : vorkomma - wert;
  // Thousandths, halves rounded up in magnitude.
  auto nachkomma =
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<double>(rest * 1000.0f) + 0.5));
  if (nachkomma >= 1000) {
    // A fraction of 0.9995 or more carries into the integer part. It cannot overflow: floats that
    // close to the next integer are below 4096 in magnitude.
    nachkomma = static_cast<std::uint16_t>(nachkomma - 1000);
    vorkomma = static_cast<std::int16_t>(vorkomma + (wert < 0.0f ? -1 : 1));
  }
  // The sign of a value between -1 and 0 is not in its integer part.
  if (wert < 0.0f && vorkomma == 0) *ptr++ = '-';
  sprintf(ptr, "%d.%03d", vorkomma, nachkomma);
}
