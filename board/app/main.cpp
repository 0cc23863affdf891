// kitboard.elf: the kit's firmware for the emulated board. main starts the one
// task that brings up lwIP and the network, then the kit's four target tasks.
// On the UART the board says nothing but the tasks' debug lines, as the other
// targets do, unless something fails.
#include "app.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "board/stop.h"

namespace {

// The start task's stack (its peak is under 400 bytes: see the stack table in
// board/CMakeLists.txt).
constexpr uint32_t kStartStack = 1024;

void start(void *) {
  if (!net_up()) board_stop(1);
  console_start();
  if (!tasks_start()) board_stop(1);
}

}  // namespace

int main() {
  if (!k_task_create("start", start, nullptr, kStartStack, 4)) board_stop(1);
  k_start();
}
