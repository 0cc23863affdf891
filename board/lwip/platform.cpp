// The lwIP port's platform hooks (lwipport/platform.h) on the board: the
// kernel's per-task slot, and debug lines on the UART.
#include "lwipport/platform.h"

#include "board/debug.h"
#include "board/kernel.h"

extern "C" void **lwipport_task_slot(void) { return k_task_slot(); }

extern "C" void lwipport_debug_write(const char *text, unsigned len) {
  if (len == 0 || text[len - 1] == '\n') {
    debug_write(text, len);
  } else {
    debug_printf("%.*s", static_cast<int>(len), text);
  }
}
