// The formatter's cases on the board: lines on the UART, the emulator ended with
// 0 when all pass.
#include "board/debug.h"
#include "board/stop.h"
#include "format_cases.h"

int main() {
  int failed = run_format_cases([](const char *line) { debug_printf("%s", line); });
  board_stop(failed == 0 ? 0 : 1);
}
