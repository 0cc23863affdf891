// Images that must die, one per way (FATAL_CASE): each starts a task that
// does the wrong thing, and the test reads the line the board prints for it.
//   1 overflow: a task writes past the bottom of its stack, then sleeps
//   2 bus:      a task reads from an address with no memory behind it
//   3 divide:   a task divides by zero (CCR.DIV_0_TRP is set at reset)
//   4 masked:   a task sleeps inside a critical section
#include <stdint.h>

#include "board/debug.h"
#include "board/kernel.h"
#include "board/stop.h"

namespace {

void culprit(void *) {
#if FATAL_CASE == 1
  volatile uint8_t buffer[1200];  // more than the task's 1024-byte stack
  for (unsigned i = 0; i < sizeof buffer; ++i) buffer[i] = 0;
  k_sleep(1);
#elif FATAL_CASE == 2
  volatile uint32_t value = *reinterpret_cast<volatile uint32_t *>(0xF0000000u);
  (void)value;
#elif FATAL_CASE == 3
  volatile int zero = 0;
  volatile int seven = 7;
  volatile int value = seven / zero;
  (void)value;
#elif FATAL_CASE == 4
  uint32_t saved = k_critical_enter();
  k_sleep(1);
  k_critical_leave(saved);
#endif
  debug_printf("culprit survived");
  board_stop(0);
}

// Lies below the culprit in the arena and must not be what the overflow reports.
void bystander(void *) {
  for (;;) k_sleep(1000);
}

}  // namespace

int main() {
  k_task_create("bystander", bystander, nullptr, 512, 2);
  k_task_create("culprit", culprit, nullptr, 1024, 3);
  k_start();
}
