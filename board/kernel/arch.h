// The line between the kernel's portable core (task.cpp, sched.cpp, sem.cpp,
// mutex.cpp, mbox.cpp) and an architecture layer (arch/cortex-m/ on the
// board, arch/linux/ on a PC): what a layer provides to the core, and what the
// core provides for the layer to call. A layer also has an arch_types.h, found on the include path,
// with the per-task context and the size of a task's first frame; and it
// implements the public calls that are the processor's business:
// k_critical_enter, k_critical_leave and k_in_handler (board/kernel.h).
#ifndef BOARD_KERNEL_ARCH_H
#define BOARD_KERNEL_ARCH_H

#include "core.h"

namespace kernel::arch {

// Prepares task, whose stack the core has painted and guarded, so that the
// first switch to it calls entry(arg), and kernel::task_exit when entry
// returns. Called with interrupts masked.
void init_task(Task *task, KTaskEntry entry, void *arg);

// Asks for a switch. It happens as soon as no handler runs and interrupts
// are unmasked in a task; with them masked, when the task unmasks them.
void request_switch();

// Starts the 1 kHz tick and switches to the first task; called by k_start with
// interrupts masked, the idle task created and state.running set.
[[noreturn]] void start();

// The idle task's body: waits for the next interrupt.
void idle_wait();

// The memory the tasks' stacks are taken from, 8-aligned, and its size in
// words. The board's memory map places it (each image sizes it to its tasks);
// on a PC it is a static array.
uint32_t *arena();
uint32_t arena_words();

}  // namespace kernel::arch

namespace kernel {

// For the switch, with interrupts masked, once the outgoing task's context is
// saved: stops the board if the outgoing task's stack guard is broken, makes
// the most urgent ready task the current one and returns it.
Task *switch_next();

// The tick, once a millisecond from the tick interrupt: wakes the tasks whose
// time limit is up and asks for a switch when another task should run.
void tick();

// Where a task's entry function returns to: the task is dead from then on.
[[noreturn]] void task_exit();

// Prints "stack overflow in task NAME" and stops the board.
[[noreturn]] void stack_overflow(const Task *task);

}  // namespace kernel

#endif  // BOARD_KERNEL_ARCH_H
