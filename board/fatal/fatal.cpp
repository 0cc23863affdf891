// board_fatal: see board/fatal.h.
#include "board/fatal.h"

#include <stdarg.h>
#include <string.h>

#include "board/stop.h"
#include "board/uart.h"
#include "format.h"

extern "C" void board_fatal(int status, const char *format, ...) {
  char line[FATAL_LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  kit_vformat(line, sizeof line, format, args);
  va_end(args);
  // Unlike debug_printf, no newline is added and no mutex is taken, so the line goes out exactly
  // as formatted, even from a handler.
  uart_write(line, static_cast<unsigned>(strlen(line)));
  board_stop(status);
}
