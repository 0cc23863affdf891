// kitboard.elf: lwIP on the emulated board, answering echo on port 7. main
// names the image and starts the one task that brings up the network and then
// the application's tasks.
#include "app.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "board/stop.h"

namespace {

void start(void*) {
  if (!net_up()) board_stop(1);
  counters_start();
  echo_start();
}

}  // namespace

int main() {
  debug_printf("Board up: kitboard on Cortex-M4 (mps2-an386)");
  if (!k_task_create("start", start, nullptr, 2048, 4)) board_stop(1);
  k_start();
}
