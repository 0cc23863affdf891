// Debug output and memory services of the lwIP port: DbgPrintf() formats the
// task's line and hands it to the platform (standard error on Linux, the UART
// on the board); mmZeroInit() is memset.
#include <cstdarg>
#include <cstring>

#include "format.h"
#include "lwipport/platform.h"
#include "stack/stack.h"

namespace stk {

void DbgPrintf(int level, const char *format, ...) {
  (void)level;  // every level is printed
  char text[256];
  va_list args;
  va_start(args, format);
  // A line longer than the buffer is written cut.
  unsigned n = kit_vformat_cut(text, sizeof text, format, args);
  va_end(args);
  lwipport_debug_write(text, n);
}

void mmZeroInit(void *p, uint32_t size) { std::memset(p, 0, size); }

}  // namespace stk
