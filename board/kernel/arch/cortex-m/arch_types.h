// The Cortex-M layer's part of a task record: the process stack pointer the
// switch saves and loads (see arch.h).
#ifndef BOARD_KERNEL_ARCH_TYPES_H
#define BOARD_KERNEL_ARCH_TYPES_H

#include <stdint.h>

namespace kernel::arch {

struct TaskContext {
  uint32_t *sp;  // where the task's saved registers lie while it does not run
};

// The frame a new task starts from: r4-r11 as the switch restores them, then
// the frame the exception return pops (r0-r3, r12, lr, pc, xPSR).
constexpr unsigned kInitialFrameWords = 16;

}  // namespace kernel::arch

#endif  // BOARD_KERNEL_ARCH_TYPES_H
