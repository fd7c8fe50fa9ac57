/*
 * Holds one constant row of facts for each modelled sensor family and looks the rows up by family
 * byte or by name. A compile-time check covers every row, so code that reads them can rely on
 * fields that belong together. Lookups by byte go through find_family(), which answers null for an
 * unlisted one; family_facts() turns that into an error and family_name() into a printable
 * substitute.
 */
#include "board/onewire/family.h"

#include <algorithm>

#include "board/onewire/rom_code.h"
#include "common/text.h"

namespace board {

namespace {

using Field = ScratchpadField;

// The shipped configuration 0x7F has both resolution bits set, which is index 3: 12 bits and 750
// ms. The shipped thresholds are 75 and 70 °C.
constexpr FamilyFacts kDs18b20{
    .family = Family::DS18B20,
    .name = "ds18b20",
    .scratchpad = {{{Field::TemperatureLsb},
                    {Field::TemperatureMsb},
                    {Field::Th},
                    {Field::Tl},
                    {Field::Configuration},
                    {Field::Fixed, 0xFF},
                    {Field::Unspecified, 0x0C},  // the value seen at power-up
                    {Field::Fixed, 0x10}}},
    .counts_per_degree = 16,
    .msb_sign = 0xF8,  // bits 11-15
    .config_writable = 0x60,
    .config_fixed = 0x1F,  // 0 R1 R0 1 1 1 1 1
    .resolution_settable = true,
    .conversion_time = {us(93'750), us(187'500), us(375'000), us(750'000)},
    .write_scratchpad_bytes = 3,
    .eeprom = {0x4B, 0x46, 0x7F},
};

// The DS1822 differs from the DS18B20 only in accuracy, which the model does not tell apart.
constexpr FamilyFacts renamed(FamilyFacts facts, Family family, std::string_view name) {
  facts.family = family;
  facts.name = name;
  return facts;
}

// Only the first conversion time is set and the other three are zero, so the index must not come
// from the configuration byte: 0xFF would select the fourth.
constexpr FamilyFacts kDs18s20{
    .family = Family::DS18S20,
    .name = "ds18s20",
    .scratchpad = {{{Field::TemperatureLsb},
                    {Field::TemperatureMsb},
                    {Field::Th},
                    {Field::Tl},
                    {Field::Fixed, 0xFF},
                    {Field::Fixed, 0xFF},
                    {Field::CountRemain},
                    {Field::CountPerC, 0x10}}},
    .counts_per_degree = 2,
    .msb_sign = 0xFF,
    .config_writable = 0x00,
    .config_fixed = 0xFF,  // no configuration register
    .resolution_settable = false,
    .conversion_time = {ms(750)},
    .write_scratchpad_bytes = 2,
    .eeprom = {0x4B, 0x46, 0xFF},
};

constexpr FamilyFacts kRows[] = {kDs18b20, renamed(kDs18b20, Family::DS1822, "ds1822"), kDs18s20};

// What the sensor model and the trace tool take for granted of a row.
constexpr bool consistent(const FamilyFacts& facts) {
  const bool has_config = scratchpad_index(facts, Field::Configuration).has_value();
  const auto count_per_c = scratchpad_index(facts, Field::CountPerC);
  const bool count_remain = scratchpad_index(facts, Field::CountRemain).has_value();
  // The sensor model divides 16 by counts_per_degree to get its rounding step, which has to be
  // whole, and it looks up CountPerC without a test whenever a row has CountRemain.
  return scratchpad_index(facts, Field::TemperatureLsb) && scratchpad_index(facts, Field::TemperatureMsb) &&
         scratchpad_index(facts, Field::Th) && scratchpad_index(facts, Field::Tl) &&
         16 % facts.counts_per_degree == 0 && facts.write_scratchpad_bytes == (has_config ? 3 : 2) &&
         facts.resolution_settable == has_config &&
         (facts.resolution_settable || facts.config_writable == 0) &&
         // COUNT_REMAIN in whole counts of 1/16 °C readings
         count_remain == count_per_c.has_value() &&
         (!count_per_c || facts.scratchpad[*count_per_c].value % 16 == 0);
}
static_assert(std::all_of(std::begin(kRows), std::end(kRows), consistent));

}  // namespace

std::span<const FamilyFacts> families() { return kRows; }

const FamilyFacts* find_family(std::uint8_t code) {
  const auto row = std::find_if(std::begin(kRows), std::end(kRows), [code](const FamilyFacts& facts) {
    return static_cast<std::uint8_t>(facts.family) == code;
  });
  // The pointer leads into the constant table, so it stays valid for the whole run.
  return row == std::end(kRows) ? nullptr : row;
}

const FamilyFacts& family_facts(Family family) {
  const FamilyFacts* facts = find_family(static_cast<std::uint8_t>(family));
  if (!facts) throw common::InputError(family_name(family) + " is not a modelled sensor family");
  return *facts;
}

Family parse_family(std::string_view name) {
  // Only the input is lowered, so a row's own name has to be in lower case or it is never found.
  const std::string key = common::lower_case(name);
  for (const FamilyFacts& facts : kRows)
    if (key == facts.name) return facts.family;
  throw common::InputError("sensor family " + common::quoted(name) + ": expected " + family_names(" or "));
}

std::string family_name(Family family) {
  const FamilyFacts* facts = find_family(static_cast<std::uint8_t>(family));
  if (facts) return std::string(facts->name);
  return "family 0x" + byte_hex(static_cast<std::uint8_t>(family));
}

std::string family_names(std::string_view last_separator) {
  std::string text;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // The separator goes in front of each name but the first; with " or " the three rows give
    // "ds18b20, ds1822 or ds18s20".
    if (i > 0) text += i + 1 == std::size(kRows) ? last_separator : ", ";
    text += kRows[i].name;
  }
  return text;
}

Ticks conversion_time(const FamilyFacts& facts, std::uint8_t config) {
  // Bits 6 and 5 of 0x5F are 2, which gives 375 ms on a DS18B20; a DS18S20 takes entry 0 whatever
  // the byte holds.
  return facts.conversion_time[facts.resolution_settable ? resolution_index(config) : 0];
}

}  // namespace board
