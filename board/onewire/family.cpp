#include "board/onewire/family.h"

#include "board/onewire/rom_code.h"
#include "common/text.h"

namespace board {

Family parse_family(std::string_view name) {
  const std::string key = common::lower_case(name);
  for (const Family family : {Family::DS18B20, Family::DS1822, Family::DS18S20}) {
    if (key == family_name(family)) return family;
  }
  throw common::InputError("sensor family " + common::quoted(name) + ": expected ds18b20, ds1822 or ds18s20");
}

std::string family_name(Family family) {
  switch (family) {
    case Family::DS18B20: return "ds18b20";
    case Family::DS1822: return "ds1822";
    case Family::DS18S20: return "ds18s20";
  }
  return "family 0x" + byte_hex(static_cast<std::uint8_t>(family));
}

}  // namespace board
