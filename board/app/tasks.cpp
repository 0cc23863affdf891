// tasks_start: see app.h. The kit's four target tasks, from the very Cortex-M4
// objects of reflector and datasvc that the symbol checks look at, on the lwIP
// port, each with the stack the README recommends for it.
#include "app.h"
#include "board/debug.h"
#include "datasvc.h"
#include "lwipport/control.h"
#include "reflector.h"

namespace {

constexpr int kTaskPriority = 3;  // below the tcpip thread (5) and the receive task (6)

struct Task {
  const char* name;
  lwipport::TaskEntry entry;
  int stackBytes;
};

const Task kTasks[] = {
    {"reflector", reflector, kReflectorStack},
    {"v6reflector", v6reflector, kV6ReflectorStack},
    {"datasource", datasource, kDataTaskStack},
    {"datasink", datasink, kDataTaskStack},
};

}  // namespace

bool tasks_start() {
  for (const Task& t : kTasks) {
    if (!lwipport::startTask(t.name, t.entry, t.stackBytes, kTaskPriority)) {
      debug_printf("Tasks failed: no room for %s", t.name);
      return false;
    }
  }
  return true;
}
