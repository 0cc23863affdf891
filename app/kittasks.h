// The kit's target application: its four tasks, as every target starts them
// (hostedtarget, lwiptarget and the board's firmware).
#ifndef APP_KITTASKS_H
#define APP_KITTASKS_H

#include "port/control.h"

struct KitTask {
  const char *name;
  port::TaskEntry entry;
  // The stack the README recommends for the task on a board, from the peaks
  // measured on the emulated one; threads on Linux ignore it.
  int stackBytes;
};

// reflector, v6reflector, datasource and datasink, in the order they start.
extern const KitTask kKitTasks[4];

// Starts the four tasks through the port with `priority`; returns the first
// that could not be started, or null when all were.
const KitTask *startKitTasks(int priority);

#endif  // APP_KITTASKS_H
