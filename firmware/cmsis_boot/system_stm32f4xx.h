// Clock configuration: 168 MHz core from the 8 MHz crystal, APB1 at 42 MHz (timers 84 MHz), APB2 at 84 MHz.
#pragma once

extern "C" {
// Brings the clock tree up and points the vector table at the start of flash. Without a crystal it
// gives up after 100 ms and leaves everything on the 16 MHz internal oscillator.
void SystemInit(void);
}
