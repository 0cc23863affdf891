// The Linux layer's part of a task record: what the task's thread calls once
// it first gets the processor (see arch.h).
#ifndef BOARD_KERNEL_ARCH_TYPES_H
#define BOARD_KERNEL_ARCH_TYPES_H

#include "board/kernel.h"

namespace kernel::arch {

struct TaskContext {
  KTaskEntry entry;
  void *arg;
};

// A task runs on its thread's own stack, so nothing is stored in its stack
// from the arena before it first runs.
constexpr unsigned kInitialFrameWords = 0;

}  // namespace kernel::arch

#endif  // BOARD_KERNEL_ARCH_TYPES_H
