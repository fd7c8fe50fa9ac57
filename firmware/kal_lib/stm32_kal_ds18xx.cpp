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
// A sensor sending 0 releases the line within 60 us of the slot's falling edge; a read slot lasts at
// least that, so the line looked at this long after the slot is high unless something else holds it.
constexpr std::uint32_t kPollSettle = 10;
// A conversion answers busy in more slots than the longest answer a sensor gives in a row, the 72 bits of
// its scratchpad: a sensor that a fault has knocked into sending data (its ROM code after a reset that
// cut Match ROM short, say) cannot pass for one converting. No sensor converts within these 5 ms (9 bits
// take up to 93.75 ms). A copy may end within a slot.
constexpr std::uint32_t kConversionBusySlots = 73;
constexpr std::uint32_t kCopyBusySlots = 0;
// Done must read 1 in this many slots in a row: one flipped slot cannot end a poll early.
constexpr std::uint32_t kDoneSlots = 2;

constexpr std::uint8_t kTypDS1822B20 = 0;
constexpr std::uint8_t kTypDS1820S20 = 1;

// Scratchpad bytes.
constexpr std::uint8_t kTempHi = 1, kAlarmHi = 2, kAlarmLo = 3, kConfig = 4, kReserved = 5, kCountPerC = 7;
constexpr std::uint8_t kReservedValue = 0xFF;
constexpr std::uint8_t kCountPerCValue = 0x10;
// What a sensor reports at all: -55 to +125 degrees.
constexpr float kLowest = -55.0f;
constexpr float kHighest = 125.0f;

// What the datasheets fix for each family.
struct P_DS18XX_Family_t {
  float (*calc)(void);
  std::uint8_t registers;    // bytes that Write Scratchpad takes: TH, TL[, configuration]
  std::uint8_t config_mask;  // bits of byte 4 that are fixed, and their value
  std::uint8_t config_fixed;
  std::uint8_t sign_mask;  // bits of byte 1 that all repeat the sign
};
constexpr std::uint8_t kConfigFixedBits = 0x1F;  // 0 R1 R0 1 1 1 1 1
constexpr P_DS18XX_Family_t kDS1822B20{P_DS1822B20_calcTemp, 3, 0x9F, kConfigFixedBits, 0xF8};
constexpr P_DS18XX_Family_t kDS1820S20{P_DS1820S20_calcTemp, 2, 0xFF, 0xFF, 0xFF};

const P_DS18XX_Family_t* P_DS18XX_FamilyOf(std::uint8_t typ) {
  if (typ == kTypDS1822B20) return &kDS1822B20;
  if (typ == kTypDS1820S20) return &kDS1820S20;
  return nullptr;
}

// The alarm limits the driver leaves in a sensor's scratchpad (never in its EEPROM) as a mark: a
// power-on reset reloads TH, TL and the configuration from the EEPROM, so a reading that still finds
// the mark had no power-on reset since it was written. The mark differs from what the scratchpad held
// before, which after a power-up is the EEPROM's copy. Both limits lie outside -55..+125: the sensor
// never raises an alarm with them, as with the 0x7F/0x80 that SetResolution writes.
constexpr std::uint8_t kMarkHigh = 0x7E;
constexpr std::uint8_t kMarkLow[2] = {0x80, 0x81};

// The mark planted last, in the sensor of `rom`, with the configuration that goes with it.
struct P_DS18XX_Mark_t {
  std::uint8_t rom[OW_ROM_CODE_LEN];
  bool known;    // rom and config describe a sensor
  bool planted;  // its scratchpad was given th, tl and config
  std::uint8_t th, tl, config;
};
P_DS18XX_Mark_t ds_mark;

bool P_DS18XX_MarkIsFor(const std::uint8_t* rom) {
  if (!ds_mark.known) return false;
  for (std::uint8_t i = 0; i < OW_ROM_CODE_LEN; ++i)
    if (ds_mark.rom[i] != rom[i]) return false;
  return true;
}

void P_DS18XX_KnowSensor(std::uint8_t config) {
  for (std::uint8_t i = 0; i < OW_ROM_CODE_LEN; ++i) ds_mark.rom[i] = one_wire_rom_code[i];
  ds_mark.known = true;
  ds_mark.planted = false;
  ds_mark.config = config;
}

// Reset, then Match ROM with the code in one_wire_rom_code. ERROR, with nothing sent, when no device
// answered the reset.
ErrorStatus P_DS18XX_Select() {
  if (Kal_OneWire_ResetSequenz() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kMatchRom);
  for (const std::uint8_t byte : one_wire_rom_code) Kal_OneWire_WriteByte(byte);
  return SUCCESS;
}

// Read slots until the device reports completion: `busy_needed` slots of 0 or more, then kDoneSlots
// slots of 1 in a row, all within kPollSlots. A status goes from busy to done once; a 0 after a 1 is
// not one, and a line still low after a slot is held by a fault (or a sensor reset by one): both end
// the poll as not done.
ErrorStatus P_DS18XX_WaitDone(std::uint32_t busy_needed) {
  std::uint32_t busy = 0;
  std::uint32_t done = 0;
  for (std::uint32_t timeout = 0; timeout < kPollSlots; ++timeout) {
    const BitAction wait_bit = Kal_OneWire_ReadBit();
    P_OW_Delay_us(kPollSettle);
    if (P_OW_DataRead() != Bit_SET) return ERROR;
    if (wait_bit == Bit_SET) {
      if (++done == kDoneSlots) return busy >= busy_needed ? SUCCESS : ERROR;
    } else if (done != 0) {
      return ERROR;
    } else {
      ++busy;
    }
  }
  return ERROR;
}

// Select, Read Scratchpad, nine bytes into `bytes`.
ErrorStatus P_DS18XX_ReadScratchpad(std::uint8_t* bytes) {
  if (P_DS18XX_Select() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kReadScratchpad);
  for (std::uint8_t i = 0; i < DS18XX_SCRATCHPAD_LEN; ++i) bytes[i] = Kal_OneWire_ReadByte();
  return SUCCESS;
}

// Reads the scratchpad (into ds_data_read) and writes the mark into it, keeping the configuration known for
// this sensor (the one it reported first). ERROR when the scratchpad read is not plausible or the sensor is
// gone.
ErrorStatus P_DS18XX_PlantMark(const P_DS18XX_Family_t& family, std::uint8_t typ) {
  const std::uint8_t* bytes = ds_data_read;
  if (P_DS18XX_ReadScratchpad(ds_data_read) != SUCCESS || P_DS18XX_CheckScratchpad(typ) != SUCCESS)
    return ERROR;
  if (!P_DS18XX_MarkIsFor(one_wire_rom_code)) P_DS18XX_KnowSensor(bytes[kConfig]);
  ds_mark.th = kMarkHigh;
  ds_mark.tl = kMarkLow[bytes[kAlarmHi] == kMarkHigh && bytes[kAlarmLo] == kMarkLow[0] ? 1 : 0];
  if (family.registers == 2) ds_mark.config = bytes[kConfig];
  if (P_DS18XX_Select() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kWriteScratchpad);
  Kal_OneWire_WriteByte(ds_mark.th);
  Kal_OneWire_WriteByte(ds_mark.tl);
  if (family.registers == 3) Kal_OneWire_WriteByte(ds_mark.config);
  ds_mark.planted = true;
  return SUCCESS;
}

bool P_DS18XX_CarriesMark(const std::uint8_t* bytes) {
  return bytes[kAlarmHi] == ds_mark.th && bytes[kAlarmLo] == ds_mark.tl && bytes[kConfig] == ds_mark.config;
}

bool P_DS18XX_Same(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::uint8_t i = 0; i < DS18XX_SCRATCHPAD_LEN; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

ErrorStatus Kal_DS18XX_Init(void) {
  Kal_OneWire_Init();
  return Kal_OneWire_ResetSequenz();
}

namespace {

// Every failure, and every sign that the scratchpad does not hold this conversion's result, gives the
// error value; nothing is retried:
// - the poll must see the conversion busy, then done (P_DS18XX_WaitDone);
// - the scratchpad is read twice and both reads must agree, so that bits slipped or flipped in one read
//   are seen even where the CRC-8 passes them; it must carry the bytes the datasheet fixes, and a
//   temperature inside the sensor's range;
// - it must still carry the mark planted before the conversion: a sensor that lost power meanwhile
//   has reloaded its EEPROM and shows +85 degrees without having converted.
float P_DS18XX_Transaction(const char* rom_code, std::uint8_t typ) {
  float result = DS18XX_TEMP_ERROR;
  if (Kal_OneWire_Str2RomCode(rom_code) != SUCCESS) return result;
  const P_DS18XX_Family_t* family = P_DS18XX_FamilyOf(typ);
  const bool marked = ds_mark.planted && P_DS18XX_MarkIsFor(one_wire_rom_code);
  if (family != nullptr && !marked && P_DS18XX_PlantMark(*family, typ) != SUCCESS) return result;
  if (P_DS18XX_Select() != SUCCESS) return result;
  Kal_OneWire_WriteByte(kConvertT);
  if (P_DS18XX_WaitDone(kConversionBusySlots) != SUCCESS) {
    Kal_OneWire_ResetSequenz();
    return result;
  }
  if (P_DS18XX_ReadScratchpad(ds_data_read) != SUCCESS) return result;
  std::uint8_t again[DS18XX_SCRATCHPAD_LEN];
  const ErrorStatus read_again = P_DS18XX_ReadScratchpad(again);
  Kal_OneWire_ResetSequenz();
  if (family == nullptr || read_again != SUCCESS || !P_DS18XX_Same(ds_data_read, again) ||
      P_DS18XX_CheckScratchpad(typ) != SUCCESS)
    return result;
  if (!P_DS18XX_CarriesMark(ds_data_read)) return result;
  return family->calc();
}

}  // namespace

float P_DS18XX_readTemp(const char* rom_code, std::uint8_t typ) {
  const float result = P_DS18XX_Transaction(rom_code, typ);
  // Whatever failed may have come with a power loss: the next reading marks the sensor again.
  if (result == DS18XX_TEMP_ERROR) ds_mark.planted = false;
  return result;
}

ErrorStatus P_DS18XX_CheckScratchpad(std::uint8_t typ) {
  const P_DS18XX_Family_t* family = P_DS18XX_FamilyOf(typ);
  if (family == nullptr || Kal_OneWire_CheckCrc(ds_data_read, DS18XX_SCRATCHPAD_LEN) != SUCCESS) return ERROR;
  const std::uint8_t* bytes = ds_data_read;
  const std::uint8_t sign = bytes[kTempHi] & family->sign_mask;
  if ((sign != 0 && sign != family->sign_mask) ||
      (bytes[kConfig] & family->config_mask) != family->config_fixed || bytes[kReserved] != kReservedValue ||
      bytes[kCountPerC] != kCountPerCValue)
    return ERROR;
  const float temp = family->calc();
  return temp >= kLowest && temp <= kHighest ? SUCCESS : ERROR;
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
  // The sensor reports its fixed bits set; the next reading plants its mark with this configuration.
  P_DS18XX_KnowSensor(static_cast<std::uint8_t>(conf_reg | kConfigFixedBits));
  return SUCCESS;
}

ErrorStatus Kal_DS1822B20_WriteResolution(const char* rom_code, std::uint8_t bit) {
  if (Kal_DS1822B20_SetResolution(rom_code, bit) != SUCCESS) return ERROR;
  if (P_DS18XX_Select() != SUCCESS) return ERROR;
  Kal_OneWire_WriteByte(kCopyScratchpad);
  const ErrorStatus done = P_DS18XX_WaitDone(kCopyBusySlots);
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
