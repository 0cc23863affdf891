// What the lwIP port asks of Linux (lwipport/platform.h): a pointer slot per
// thread, and standard error for the debug lines.
#include <cstdio>

#include "lwipport/platform.h"

namespace {

thread_local void *tlsSlot = nullptr;

}  // namespace

void **lwipport_task_slot(void) { return &tlsSlot; }

void lwipport_debug_write(const char *text, unsigned len) {
  std::fwrite(text, 1, len, stderr);
  std::fflush(stderr);
}
