// The sensor driver on a board, as its transaction tests use it: the sensors' ROM codes, the scratchpad
// it last read, what a call did on the bus, and the slots of the parts of a reading.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "board/board.h"
#include "board_run.h"
#include "kal_lib/stm32_kal_ds18xx.h"

namespace test_board {

inline constexpr const char* kDS18B20 = "28FF4A2B1A16037C";
inline constexpr const char* kDS18S20 = "10E8C3A9010800F8";

using Scratchpad = std::array<std::uint8_t, DS18XX_SCRATCHPAD_LEN>;

// The bytes of the driver's last scratchpad read (ds_data_read).
inline Scratchpad scratchpad() {
  Scratchpad bytes;
  std::memcpy(bytes.data(), ds_data_read, bytes.size());
  return bytes;
}

// What one call did on the bus.
struct BusUse {
  std::uint64_t resets;
  std::uint64_t slots;
};

template <typename Call>
BusUse bus_use(board::Board& b, Call call) {
  const board::Counters before = b.counters();
  call();
  const board::Counters after = b.counters();
  return {after.bus_resets - before.bus_resets, after.bus_slots - before.bus_slots};
}

// A board whose sensor driver is set up; `body` runs after Kal_DS18XX_Init.
template <typename Body>
void with_driver(board::Board& b, ErrorStatus expected_init, Body body) {
  run_clocked(b, [&] {
    EXPECT_EQ(Kal_DS18XX_Init(), expected_init);
    body();
  });
}

// Slots of a first reading before its poll: the mark (Match ROM, Read Scratchpad and nine bytes; Match
// ROM, Write Scratchpad and three bytes), then Match ROM and Convert T.
inline constexpr std::uint64_t kMarkSlots = (9 + 1 + 9) * 8 + (9 + 1 + 3) * 8;
inline constexpr std::uint64_t kAddressAndConvert = (9 + 1) * 8;
inline constexpr std::uint64_t kScratchpadRead = (9 + 1 + 9) * 8;

}  // namespace test_board
