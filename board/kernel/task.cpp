// The kernel's tasks (see board/kernel.h): creation on the stack arena, start,
// the calling task's records, sleep, the stack report and the fatal stops.
// Scheduling is in sched.cpp, the sync objects in sem.cpp, mutex.cpp and
// mbox.cpp; what depends on the processor is in the architecture layer
// (arch.h).
#include "arch.h"
#include "board/fatal.h"

namespace kernel {

State state;

namespace {

constexpr uint32_t kIdleStackBytes = 256;

// The idle task: only it runs at priority 0, so some task is always ready.
void idle(void *) {
  for (;;) arch::idle_wait();
}

}  // namespace

void task_exit() {
  uint32_t saved = k_critical_enter();
  state.current->state = TaskState::kDead;
  arch::request_switch();
  k_critical_leave(saved);
  for (;;) {
  }
}

void stack_overflow(const Task *task) { board_fatal(3, "stack overflow in task %s\n", task->name); }

void fatal(const char *what) {
  k_critical_enter();
  board_fatal(4, "kernel: %s in task %s\n", what,
              state.current ? state.current->name : "(start-up)");
}

// Takes the next place in the task table and the next stack_bytes of the arena;
// null when either is full.
Task *create(const char *name, KTaskEntry entry, void *arg, uint32_t stack_bytes,
             unsigned priority) {
  uint32_t words = (stack_bytes + 7) / 8 * 2;  // whole double words keep the top 8-aligned
  if (words < kGuardWords + arch::kInitialFrameWords + 16) return nullptr;
  uint32_t saved = k_critical_enter();
  if (state.count == K_MAX_TASKS || state.arena_used + words > arch::arena_words()) {
    k_critical_leave(saved);
    return nullptr;
  }
  Task *task = &state.tasks[state.count];
  task->stack = arch::arena() + state.arena_used;
  task->stack_words = words;
  state.arena_used += words;
  // Paint the stack so its peak use can be read later, then guard its bottom.
  for (uint32_t i = 0; i < words; ++i) task->stack[i] = kPaintWord;
  task->stack[0] = kGuardWord;
  task->stack[1] = kGuardWord;
  task->name = name;
  task->base_priority = task->priority = static_cast<uint8_t>(priority);
  task->state = TaskState::kReady;
  task->slot = nullptr;
  task->error = 0;
  arch::init_task(task, entry, arg);
  ++state.count;
  if (state.running && state.current && priority > state.current->priority) {
    arch::request_switch();
  }
  k_critical_leave(saved);
  return task;
}

}  // namespace kernel

using kernel::state;

extern "C" {

KTask *k_task_create(const char *name, KTaskEntry entry, void *arg, uint32_t stack_bytes,
                     unsigned priority) {
  if (priority == K_PRIORITY_IDLE || priority > K_PRIORITY_MAX) return nullptr;
  return kernel::create(name, entry, arg, stack_bytes, priority);
}

void k_start(void) {
  k_critical_enter();
  if (!kernel::create("idle", kernel::idle, nullptr, kernel::kIdleStackBytes, K_PRIORITY_IDLE)) {
    kernel::fatal("no room for the idle task");
  }
  state.running = true;
  kernel::arch::start();
}

int k_running(void) { return state.running; }

KTask *k_task_self(void) { return state.current; }

const char *k_task_name(const KTask *task) { return task ? task->name : "(none)"; }

unsigned k_task_priority(const KTask *task) { return task->priority; }

void **k_task_slot(void) { return state.current ? &state.current->slot : &state.boot_slot; }

int *k_task_errno(void) { return state.current ? &state.current->error : &state.boot_error; }

// Read in a critical section: where the tick comes from another thread this
// orders the read after its write, and leaving the section is where a switch
// the tick asked for is taken.
uint32_t k_now(void) {
  uint32_t saved = k_critical_enter();
  uint32_t now = state.ticks;
  k_critical_leave(saved);
  return now;
}

void k_sleep(uint32_t ms) {
  uint32_t saved = kernel::enter_blocking("k_sleep with interrupts masked");
  if (ms == 0) {
    kernel::arch::request_switch();
  } else {
    kernel::block_current(nullptr, kernel::WaitKind::kSleep, ms);
  }
  k_critical_leave(saved);
}

unsigned k_stack_report(KStackUse *out, unsigned max) {
  uint32_t saved = k_critical_enter();
  unsigned count = state.count;
  for (unsigned i = 0; i < count && i < max; ++i) {
    const kernel::Task &t = state.tasks[i];
    uint32_t untouched = 0;
    while (kernel::kGuardWords + untouched < t.stack_words &&
           t.stack[kernel::kGuardWords + untouched] == kernel::kPaintWord) {
      ++untouched;
    }
    out[i].name = t.name;
    out[i].size = t.stack_words * 4;
    out[i].peak = (t.stack_words - kernel::kGuardWords - untouched) * 4;
  }
  k_critical_leave(saved);
  return count;
}

}  // extern "C"
