// The kit's four tasks: see kittasks.h.
#include "kittasks.h"

#include "datasvc.h"
#include "reflector.h"

// Tasks start in this order, so a failure names the first task of the table the port refused.
const KitTask kKitTasks[4] = {
    {"reflector", reflector, 2048},
    {"v6reflector", v6reflector, 4096},
    {"datasource", datasource, 2048},
    {"datasink", datasink, 2048},
};

const KitTask *startKitTasks(int priority) {
  // Stops at the first negative result; no task after it in the table is attempted.
  for (const KitTask &t : kKitTasks)
    if (port::startTask(t.name, t.entry, t.stackBytes, priority) < 0) return &t;
  return nullptr;
}
