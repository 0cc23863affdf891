// The kernel's scheduling: blocking and waking, priority inheritance, the
// choice of the next task, and the tick.
#include "arch.h"

namespace kernel {

void block_current(const void *object, WaitKind kind, uint32_t ms) {
  Task *self = state.current;
  self->state = TaskState::kBlocked;
  self->wait_object = object;
  self->wait_kind = kind;
  self->wake_reason = WakeReason::kTimeout;
  self->timed = ms != K_FOREVER;
  self->deadline = state.ticks + ms;
  self->wait_order = ++state.wait_order;
  arch::request_switch();
}

uint32_t enter_blocking(const char *call) {
  uint32_t saved = k_critical_enter();
  // A blocked task resumes only through the switch, which masked interrupts or
  // a handler context would hold off: the task would run on while "blocked".
  if (saved != 0 || k_in_handler() || !state.running) fatal(call);
  return saved;
}

Task *best_waiter(const void *object) {
  Task *best = nullptr;
  for (unsigned i = 0; i < state.count; ++i) {
    Task *t = &state.tasks[i];
    if (t->state != TaskState::kBlocked || t->wait_object != object) continue;
    if (!best || t->priority > best->priority ||
        (t->priority == best->priority &&
         static_cast<int32_t>(t->wait_order - best->wait_order) < 0)) {
      best = t;
    }
  }
  return best;
}

void wake(Task *task, WakeReason reason) {
  task->state = TaskState::kReady;
  task->wait_object = nullptr;
  task->wake_reason = reason;
  if (!state.current || task->priority > state.current->priority) arch::request_switch();
}

unsigned inherited_priority(const Task *owner) {
  unsigned priority = owner->base_priority;
  for (unsigned i = 0; i < state.count; ++i) {
    const Task *t = &state.tasks[i];
    if (t->state == TaskState::kBlocked && t->wait_kind == WaitKind::kMutex &&
        static_cast<const KMutex *>(t->wait_object)->owner == owner && t->priority > priority) {
      priority = t->priority;
    }
  }
  return priority;
}

// The most urgent ready task. The scan starts after the current task and takes
// only a strictly more urgent one, so among equals the next one in creation
// order wins and the current task comes last: round robin.
Task *pick_next() {
  unsigned start = state.current ? static_cast<unsigned>(state.current - state.tasks) + 1 : 0;
  Task *best = nullptr;
  for (unsigned n = 0; n < state.count; ++n) {
    Task *t = &state.tasks[(start + n) % state.count];
    if (t->state == TaskState::kReady && (!best || t->priority > best->priority)) best = t;
  }
  return best;
}

Task *switch_next() {
  Task *out = state.current;
  if (out && (out->stack[0] != kGuardWord || out->stack[1] != kGuardWord)) stack_overflow(out);
  Task *next = pick_next();
  state.current = next;
  return next;
}

// One tick is a millisecond. Wakes the tasks whose time limit is up, and gives
// the processor to another task of the same priority (round robin) or a more
// urgent one.
void tick() {
  uint32_t saved = k_critical_enter();
  uint32_t now = state.ticks + 1;
  state.ticks = now;
  for (unsigned i = 0; i < state.count; ++i) {
    Task *t = &state.tasks[i];
    if (t->state != TaskState::kBlocked || !t->timed ||
        static_cast<int32_t>(now - t->deadline) < 0) {
      continue;
    }
    const void *object = t->wait_object;
    bool on_mutex = t->wait_kind == WaitKind::kMutex;
    wake(t, WakeReason::kTimeout);
    if (on_mutex) {
      // A waiter that gives up no longer lends its priority to the owner.
      Task *owner = static_cast<const KMutex *>(object)->owner;
      if (owner) owner->priority = static_cast<uint8_t>(inherited_priority(owner));
    }
  }
  Task *self = state.current;
  if (self) {
    for (unsigned i = 0; i < state.count; ++i) {
      const Task *t = &state.tasks[i];
      if (t != self && t->state == TaskState::kReady && t->priority >= self->priority) {
        arch::request_switch();
        break;
      }
    }
  }
  k_critical_leave(saved);
}

}  // namespace kernel
