// Firmware's end: mask interrupts and sleep forever, so the last line on the
// UART stays the last thing the board did.
#include "board/stop.h"

extern "C" void board_stop(int) {
  __asm volatile("cpsid i" ::: "memory");
  for (;;) __asm volatile("wfi");
}
