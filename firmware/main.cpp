// The measurement loop: one DS1822 on the 1-Wire bus, one reading per pass as a text line on COM3.
#include <cstdint>

#include "cmsis_boot/system_stm32f4xx.h"
#include "kal_lib/stm32_kal_ds18xx.h"
#include "kal_lib/stm32_kal_uart.h"
#include "periph/platform.h"
#include "periph/rcc.h"

namespace {

constexpr char kSensorRomCode[] = "220E6D33000000BB";
constexpr std::uint32_t kPausePasses = 500000;

// Any reset but a power-on (the NRST pin, a software or brown-out reset, a watchdog) may have come in
// the middle of a line: ending that line here keeps its first characters from running into the next
// reading on the terminal ("2" and then "21.500" would read as 221.500). After a power-on nothing is sent:
// it cannot be told from the first start, which has no line to end. The flags are cleared so that the
// next reset shows only its own.
void end_line_cut_by_reset() {
  if (!RCC_PowerOnResetFlagged()) Kal_Uart_SendString(COM3, "", CRLF);
  RCC_ClearResetFlags();
}

}  // namespace

// A pause of `passes` passes of a loop that reads and writes the count in memory each time, so that
// no optimisation can shorten it; interrupts lengthen it.
extern "C" void Delay(std::uint32_t passes) {
  isr_shared<std::uint32_t> nCount = passes;
  for (;;) {
    const std::uint32_t left = nCount;
    nCount = left - 1;
    if (left == 0) return;
  }
}

int main() {
  float temp;
  char buf[20];

  SystemInit();
  Kal_Uart_Init();
  end_line_cut_by_reset();
  // Decided once. The loop re-reads it on every pass, also when idle: in host builds each read lets
  // virtual time pass, so an idling firmware still lets the board run on.
  const isr_shared<ErrorStatus> check = Kal_DS18XX_Init();
  if (check == ERROR) Kal_Uart_SendString(COM3, "error", CRLF);

  for (;;) {
    if (check == SUCCESS) {
      Delay(kPausePasses);
      temp = Kal_DS1822B20_ReadTemp(kSensorRomCode);
      Kal_DS18XX_TempToStr(temp, buf);
      Kal_Uart_SendString(COM3, buf, CRLF);
    }
  }
}
