// tasks_start: see app.h. The kit's four target tasks, from the very Cortex-M4
// objects of reflector and datasvc that the symbol checks look at, on the lwIP
// port, each with the stack the README recommends for it.
#include "app.h"
#include "board/debug.h"
#include "kittasks.h"

namespace {

constexpr int kTaskPriority = 3;  // below the tcpip thread (5) and the receive task (6)

}  // namespace

bool tasks_start() {
  if (const KitTask *t = startKitTasks(kTaskPriority)) {
    debug_printf("Tasks failed: no room for %s", t->name);
    return false;
  }
  return true;
}
