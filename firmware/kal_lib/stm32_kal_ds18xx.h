// DS18x20 temperature sensors on the 1-Wire bus, addressed by their ROM code text: the read
// transaction, conversion of the scratchpad, resolution set-up and the temperature as text.
#pragma once

#include <cstdint>

#include "periph/types.h"

// The reading of a failed transaction; real readings lie between -128.0 and +127.9375.
inline constexpr float DS18XX_TEMP_ERROR = -1000.0f;
inline constexpr std::uint8_t DS18XX_SCRATCHPAD_LEN = 9;

extern "C" {

// The scratchpad of the last read that got that far, byte 0 first as it came off the bus.
extern std::uint8_t ds_data_read[DS18XX_SCRATCHPAD_LEN];

// Sets the bus up (once) and resets it: SUCCESS when a device answered with a presence pulse.
ErrorStatus Kal_DS18XX_Init(void);
// One complete reading in degrees Celsius, or DS18XX_TEMP_ERROR: no device; a conversion not seen busy
// (73 slots or more) and then done for good within 50000 poll slots, or a line held low after a poll
// slot; two scratchpad reads that differ, or one that fails its CRC, reads all zero, breaks the bytes
// its datasheet fixes or holds a temperature outside -55..+125; or a sensor that lost power since its
// scratchpad was marked.
// The first reading of a sensor, and the first after a failed one or after SetResolution, marks its
// scratchpad: the alarm limits become TH 0x7E and TL 0x80 or 0x81, which never raise an alarm, with the
// configuration the driver first found (or SetResolution wrote); its EEPROM is never written.
float Kal_DS1822B20_ReadTemp(const char* rom_code);  // DS1822 and DS18B20, 9 to 12 bits
float Kal_DS1820S20_ReadTemp(const char* rom_code);  // DS1820 and DS18S20, 0.5 degrees
// Writes TH 0x7F, TL 0x80 and the configuration for `bit` (9 to 12; anything else means 9) to the
// sensor's scratchpad. SUCCESS when the bytes went out after a presence pulse.
ErrorStatus Kal_DS1822B20_SetResolution(const char* rom_code, std::uint8_t bit);
// SetResolution, then Copy Scratchpad into the sensor's EEPROM: SUCCESS when the copy was seen done.
ErrorStatus Kal_DS1822B20_WriteResolution(const char* rom_code, std::uint8_t bit);
// The temperature with three rounded decimals, "-10.125"; at most 11 bytes with the terminator. NaN,
// infinities and values whose integer part does not fit 16 bits give the text of DS18XX_TEMP_ERROR.
void Kal_DS18XX_TempToStr(float wert, char* ptr);

// ---- private to the driver; declared for its unit tests ----------------------------------------
// The read transaction; `typ` 0 converts as DS1822/DS18B20, 1 as DS1820/DS18S20, others not at all.
float P_DS18XX_readTemp(const char* rom_code, std::uint8_t typ);
// SUCCESS when ds_data_read holds what a sensor of family `typ` sends: its CRC, not all zero, the bytes
// its datasheet fixes (DS1822/DS18B20: configuration 0xx11111, bytes 5 and 7 0xFF and 0x10; DS1820/DS18S20:
// bytes 4, 5 and 7 0xFF, 0xFF and 0x10), byte 1 all sign, and a temperature of -55 to +125 degrees.
ErrorStatus P_DS18XX_CheckScratchpad(std::uint8_t typ);
float P_DS1822B20_calcTemp(void);
float P_DS1820S20_calcTemp(void);

}  // extern "C"
