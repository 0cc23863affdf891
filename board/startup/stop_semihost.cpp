// A test image's end: the semihosting call SYS_EXIT_EXTENDED (0x20) hands the
// status to the emulator, which exits with it (qemu: -semihosting-config
// enable=on,target=native). Without semihosting the BKPT escalates to a
// HardFault, which ends here again and then halts.
#include "board/stop.h"

#include <stdint.h>

extern "C" void board_stop(int status) {
  __asm volatile("cpsid i" ::: "memory");
  // The call's block: reason ADP_Stopped_ApplicationExit (0x20026), then the code.
  uint32_t block[2] = {0x20026u, static_cast<uint32_t>(status)};
  register uint32_t op __asm("r0") = 0x20u;
  register uint32_t *arg __asm("r1") = block;
  static bool again = false;  // a second entry means semihosting is absent
  if (!again) {
    again = true;
    __asm volatile("bkpt 0xab" : "+r"(op) : "r"(arg) : "memory");
  }
  for (;;) __asm volatile("wfi");
}
