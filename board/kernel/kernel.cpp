// The kernel's tasks, scheduler and tick (see board/kernel.h). The semaphores,
// mutexes and mailboxes are in sync.cpp, the register save and restore of the
// context switch in switch.cpp; all three share the state in kernel_state.h.
#include "kernel_state.h"

#include <string.h>

#include "board/cortexm.h"
#include "board/stop.h"
#include "board/uart.h"

namespace kernel {

State state;

namespace {

constexpr uint32_t kCpuClockHz = 25000000;  // the MPS2 board's processor clock
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kIdleStackBytes = 256;
// The frame a new task starts from: r4-r11 as the switch restores them, then
// the frame the exception return pops (r0-r3, r12, lr, pc, xPSR).
constexpr unsigned kInitialFrameWords = 16;
constexpr uint32_t kXpsrThumb = 1u << 24;  // EPSR.T: Thumb state, required on M-profile

void write_text(const char* text) { uart_write(text, strlen(text)); }

// Where a task's entry function returns to: the task is dead from then on.
void task_exit() {
  uint32_t saved = k_critical_enter();
  state.current->state = TaskState::kDead;
  request_switch();
  k_critical_leave(saved);
  for (;;) {
  }
}

// The idle task: sleeps the core until the next interrupt.
void idle(void*) {
  for (;;) __asm volatile("wfi");
}

void stack_overflow(const Task* task) {
  write_text("stack overflow in task ");
  write_text(task->name);
  write_text("\n");
  board_stop(3);
}

}  // namespace

void request_switch() { cortexm::reg(cortexm::kScbIcsr) = cortexm::kIcsrPendSvSet; }

void fatal(const char* what) {
  k_critical_enter();
  write_text("kernel: ");
  write_text(what);
  write_text(" in task ");
  write_text(state.current ? state.current->name : "(start-up)");
  write_text("\n");
  board_stop(4);
}

void block_current(const void* object, WaitKind kind, uint32_t ms) {
  Task* self = state.current;
  self->state = TaskState::kBlocked;
  self->wait_object = object;
  self->wait_kind = kind;
  self->wake_reason = WakeReason::kTimeout;
  self->timed = ms != K_FOREVER;
  self->deadline = state.ticks + ms;
  self->wait_order = ++state.wait_order;
  request_switch();
}

uint32_t enter_blocking(const char* call) {
  uint32_t saved = k_critical_enter();
  // A blocked task resumes only through PendSV, which masked interrupts or a
  // handler context would hold off: the task would run on while "blocked".
  if (saved != 0 || cortexm::exception_number() != 0 || !state.running) fatal(call);
  return saved;
}

Task* best_waiter(const void* object) {
  Task* best = nullptr;
  for (unsigned i = 0; i < state.count; ++i) {
    Task* t = &state.tasks[i];
    if (t->state != TaskState::kBlocked || t->wait_object != object) continue;
    if (!best || t->priority > best->priority ||
        (t->priority == best->priority &&
         static_cast<int32_t>(t->wait_order - best->wait_order) < 0)) {
      best = t;
    }
  }
  return best;
}

void wake(Task* task, WakeReason reason) {
  task->state = TaskState::kReady;
  task->wait_object = nullptr;
  task->wake_reason = reason;
  if (!state.current || task->priority > state.current->priority) request_switch();
}

unsigned inherited_priority(const Task* owner) {
  unsigned priority = owner->base_priority;
  for (unsigned i = 0; i < state.count; ++i) {
    const Task* t = &state.tasks[i];
    if (t->state == TaskState::kBlocked && t->wait_kind == WaitKind::kMutex &&
        static_cast<const KMutex*>(t->wait_object)->owner == owner && t->priority > priority) {
      priority = t->priority;
    }
  }
  return priority;
}

// The most urgent ready task. The scan starts after the current task and takes
// only a strictly more urgent one, so among equals the next one in creation
// order wins and the current task comes last: round robin.
Task* pick_next() {
  unsigned start = state.current ? static_cast<unsigned>(state.current - state.tasks) + 1 : 0;
  Task* best = nullptr;
  for (unsigned n = 0; n < state.count; ++n) {
    Task* t = &state.tasks[(start + n) % state.count];
    if (t->state == TaskState::kReady && (!best || t->priority > best->priority)) best = t;
  }
  return best;
}

// Takes the next place in the task table and the next stack_bytes of the arena;
// null when either is full.
Task* create(const char* name, KTaskEntry entry, void* arg, uint32_t stack_bytes,
             unsigned priority) {
  uint32_t words = (stack_bytes + 7) / 8 * 2;  // whole double words keep the top 8-aligned
  if (words < kGuardWords + kInitialFrameWords + 16) return nullptr;
  uint32_t saved = k_critical_enter();
  if (state.count == K_MAX_TASKS || state.arena_used + words > kArenaWords) {
    k_critical_leave(saved);
    return nullptr;
  }
  Task* task = &state.tasks[state.count];
  task->stack = &state.arena[state.arena_used];
  task->stack_words = words;
  state.arena_used += words;
  // Paint the stack so its peak use can be read later, then guard its bottom.
  for (uint32_t i = 0; i < words; ++i) task->stack[i] = kPaintWord;
  task->stack[0] = kGuardWord;
  task->stack[1] = kGuardWord;
  uint32_t* frame = task->stack + words - kInitialFrameWords;
  for (unsigned i = 0; i < 8; ++i) frame[i] = 0;        // r4-r11
  frame[8] = reinterpret_cast<uint32_t>(arg);           // r0: the entry's argument
  frame[9] = frame[10] = frame[11] = frame[12] = 0;     // r1-r3, r12
  frame[13] = reinterpret_cast<uint32_t>(&task_exit);   // lr: where entry returns to
  frame[14] = reinterpret_cast<uint32_t>(entry) & ~1u;  // pc: an exception return wants bit 0 clear
  frame[15] = kXpsrThumb;
  task->sp = frame;
  task->name = name;
  task->base_priority = task->priority = static_cast<uint8_t>(priority);
  task->state = TaskState::kReady;
  task->slot = nullptr;
  task->error = 0;
  ++state.count;
  if (state.running && state.current && priority > state.current->priority) request_switch();
  k_critical_leave(saved);
  return task;
}

}  // namespace kernel

using kernel::state;
using kernel::Task;
using kernel::TaskState;

extern "C" {

// Called by pendsv_handler with interrupts masked: sp is where the outgoing
// task's registers now lie; returns where the incoming task's lie.
uint32_t* kernel_switch(uint32_t* sp) {
  Task* out = state.current;
  if (out) {
    out->sp = sp;
    if (out->stack[0] != kernel::kGuardWord || out->stack[1] != kernel::kGuardWord ||
        sp < out->stack + kernel::kGuardWords) {
      kernel::stack_overflow(out);
    }
  }
  Task* next = kernel::pick_next();
  state.current = next;
  return next->sp;
}

KTask* k_task_create(const char* name, KTaskEntry entry, void* arg, uint32_t stack_bytes,
                     unsigned priority) {
  if (priority == K_PRIORITY_IDLE || priority > K_PRIORITY_MAX) return nullptr;
  return kernel::create(name, entry, arg, stack_bytes, priority);
}

void k_start(void) {
  k_critical_enter();
  // Only the idle task runs at priority 0, so some task is always ready.
  if (!kernel::create("idle", kernel::idle, nullptr, kernel::kIdleStackBytes, K_PRIORITY_IDLE)) {
    kernel::fatal("no room for the idle task");
  }

  using namespace cortexm;
  reg(kScbShpr3) =
      (static_cast<uint32_t>(kPriorityTick) << 24) | (static_cast<uint32_t>(kPrioritySwitch) << 16);
  reg(kSysTickRvr) = kernel::kCpuClockHz / kernel::kTickHz - 1;
  reg(kSysTickCvr) = 0;
  reg(kSysTickCsr) = kSysTickEnable | kSysTickInterrupt | kSysTickCpuClock;

  // The first switch saves r4-r11 of "no task" to the process stack: give it a
  // scratch frame to write to. Every task then runs on its own process stack.
  __asm volatile("msr psp, %0" : : "r"(state.boot_frame + kernel::kBootFrameWords) : "memory");
  state.running = true;
  kernel::request_switch();
  __asm volatile("cpsie i" ::: "memory");
  for (;;) {
  }
}

int k_running(void) { return state.running; }

KTask* k_task_self(void) { return state.current; }

const char* k_task_name(const KTask* task) { return task ? task->name : "(none)"; }

unsigned k_task_priority(const KTask* task) { return task->priority; }

void** k_task_slot(void) { return state.current ? &state.current->slot : &state.boot_slot; }

int* k_task_errno(void) { return state.current ? &state.current->error : &state.boot_error; }

uint32_t k_now(void) { return state.ticks; }

void k_sleep(uint32_t ms) {
  uint32_t saved = kernel::enter_blocking("k_sleep with interrupts masked");
  if (ms == 0) {
    kernel::request_switch();
  } else {
    kernel::block_current(nullptr, kernel::WaitKind::kSleep, ms);
  }
  k_critical_leave(saved);
}

unsigned k_stack_report(KStackUse* out, unsigned max) {
  uint32_t saved = k_critical_enter();
  unsigned count = state.count;
  for (unsigned i = 0; i < count && i < max; ++i) {
    const Task& t = state.tasks[i];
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

uint32_t k_critical_enter(void) { return cortexm::irq_save(); }

void k_critical_leave(uint32_t saved) { cortexm::irq_restore(saved); }

// SysTick: one tick is a millisecond. Wakes the tasks whose time limit is up,
// and gives the processor to another task of the same priority (round robin)
// or a more urgent one.
void systick_handler(void) {
  uint32_t saved = k_critical_enter();
  uint32_t now = state.ticks + 1;
  state.ticks = now;
  for (unsigned i = 0; i < state.count; ++i) {
    Task* t = &state.tasks[i];
    if (t->state != TaskState::kBlocked || !t->timed ||
        static_cast<int32_t>(now - t->deadline) < 0) {
      continue;
    }
    const void* object = t->wait_object;
    bool on_mutex = t->wait_kind == kernel::WaitKind::kMutex;
    kernel::wake(t, kernel::WakeReason::kTimeout);
    if (on_mutex) {
      // A waiter that gives up no longer lends its priority to the owner.
      Task* owner = static_cast<const KMutex*>(object)->owner;
      if (owner) owner->priority = static_cast<uint8_t>(kernel::inherited_priority(owner));
    }
  }
  Task* self = state.current;
  if (self) {
    for (unsigned i = 0; i < state.count; ++i) {
      const Task* t = &state.tasks[i];
      if (t != self && t->state == TaskState::kReady && t->priority >= self->priority) {
        kernel::request_switch();
        break;
      }
    }
  }
  k_critical_leave(saved);
}

}  // extern "C"
