// debug_printf and debug_write: see board/debug.h.
#include "board/debug.h"

#include <stdarg.h>

#include "board/kernel.h"
#include "board/uart.h"
#include "format.h"

namespace {

struct Debug {
  KMutex turn;  // a zeroed mutex is a free one
};
Debug debug;

// Tasks queue for the UART; a handler cannot wait, so it writes through.
bool take_turn() {
  if (!k_running() || k_in_handler()) return false;
  return k_mutex_lock(&debug.turn, K_FOREVER) == K_OK;
}

}  // namespace

extern "C" void debug_write(const char *text, unsigned len) {
  bool taken = take_turn();
  uart_write(text, len);
  if (taken) k_mutex_unlock(&debug.turn);
}

extern "C" void debug_printf(const char *format, ...) {
  char line[DEBUG_LINE_MAX + 2];
  va_list args;
  va_start(args, format);
  unsigned len = kit_vformat_cut(line, DEBUG_LINE_MAX + 1, format, args);
  va_end(args);
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  debug_write(line, len);
}
