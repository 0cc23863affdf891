// The kernel core's state and the helpers its files share; not for users of
// the kernel, who see board/kernel.h. The architecture layer sees it too,
// through arch.h.
#ifndef BOARD_KERNEL_CORE_H
#define BOARD_KERNEL_CORE_H

#include <stdint.h>

#include "arch_types.h"
#include "board/kernel.h"

namespace kernel {

enum class TaskState : uint8_t { kReady, kBlocked, kDead };
enum class WaitKind : uint8_t { kSleep, kSemaphore, kMutex };
enum class WakeReason : uint8_t { kSignalled, kTimeout };

// Two words at the bottom of every stack that only an overflow can change, and
// the pattern the rest is painted with so the deepest use stays visible.
constexpr uint32_t kGuardWord = 0xDEADC0DEu;
constexpr uint32_t kPaintWord = 0xA5A5A5A5u;
constexpr unsigned kGuardWords = 2;

}  // namespace kernel

// The task record: what the architecture layer keeps to resume the task first,
// then what the core keeps.
struct KTask {
  kernel::arch::TaskContext context;
  uint32_t *stack;  // lowest word: the guard
  uint32_t stack_words;
  const char *name;
  uint8_t base_priority;  // as created
  uint8_t priority;       // raised while it owns a mutex a more urgent task wants
  kernel::TaskState state;
  kernel::WaitKind wait_kind;
  kernel::WakeReason wake_reason;
  bool timed;
  const void *wait_object;  // what a blocked task waits on (null: a sleep)
  uint32_t deadline;        // tick at which a timed wait ends
  uint32_t wait_order;      // when it began waiting: first come, first served
  void *slot;
  int error;
};

namespace kernel {

using Task = KTask;

// Everything the core keeps: the one mutable object of the core.
struct State {
  Task tasks[K_MAX_TASKS];
  unsigned count;
  Task *current;
  volatile uint32_t ticks;
  uint32_t wait_order;
  bool running;
  uint32_t arena_used;  // words of the architecture layer's arena handed out
  void *boot_slot;
  int boot_error;
};

extern State state;

// Prints "kernel: what in task NAME" and stops the board.
[[noreturn]] void fatal(const char *what);

// Enters a critical section for a call that may block; stops the board if the
// caller is a handler, has interrupts masked, or the kernel has not started.
uint32_t enter_blocking(const char *call);

// Marks the calling task blocked on object for up to ms (K_FOREVER) and asks
// for the switch, which happens when the caller leaves its critical section.
// The wake reason stays kTimeout unless a signal comes first.
void block_current(const void *object, WaitKind kind, uint32_t ms);

// The most urgent task blocked on object, the longest waiting among equals.
Task *best_waiter(const void *object);

// Makes a blocked task ready and asks for a switch if it is more urgent than
// the running one.
void wake(Task *task, WakeReason reason);

// The priority owner should run at: its own, or that of the most urgent task
// waiting for a mutex it owns.
unsigned inherited_priority(const Task *owner);

// The task the next switch should run.
Task *pick_next();

// Creates a task at any priority, 0 included (k_start's idle task).
Task *create(const char *name, KTaskEntry entry, void *arg, uint32_t stack_bytes,
             unsigned priority);

}  // namespace kernel

#endif  // BOARD_KERNEL_CORE_H
