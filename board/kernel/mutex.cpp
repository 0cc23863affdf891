// Mutexes with priority inheritance (see board/kernel.h). An unlock hands the
// ownership straight to the waiter it wakes, so a task that runs in between
// cannot take it away.
#include "arch.h"

using kernel::state;
using kernel::Task;
using kernel::WaitKind;
using kernel::WakeReason;

extern "C" {

void k_mutex_init(KMutex *mutex) { mutex->owner = nullptr; }

int k_mutex_lock(KMutex *mutex, uint32_t ms) {
  if (!state.running) return K_OK;  // start-up code runs alone
  uint32_t saved = k_critical_enter();
  Task *self = state.current;
  if (!mutex->owner) {
    mutex->owner = self;
    k_critical_leave(saved);
    return K_OK;
  }
  if (mutex->owner == self || ms == 0) {
    k_critical_leave(saved);
    return mutex->owner == self ? K_ERROR : K_TIMEOUT;
  }
  k_critical_leave(saved);
  saved = kernel::enter_blocking("k_mutex_lock would block with interrupts masked");
  if (!mutex->owner) {
    mutex->owner = self;
    k_critical_leave(saved);
    return K_OK;
  }
  // Lend our priority to the owner so a middle one cannot keep it off the CPU.
  if (mutex->owner->priority < self->priority) mutex->owner->priority = self->priority;
  kernel::block_current(mutex, WaitKind::kMutex, ms);
  k_critical_leave(saved);
  return self->wake_reason == WakeReason::kSignalled ? K_OK : K_TIMEOUT;
}

int k_mutex_unlock(KMutex *mutex) {
  if (!state.running) return K_OK;
  uint32_t saved = k_critical_enter();
  Task *self = state.current;
  if (mutex->owner != self) {
    k_critical_leave(saved);
    return K_ERROR;
  }
  Task *next = kernel::best_waiter(mutex);
  mutex->owner = next;
  // Give back what the waiters lent; those of other mutexes we own still count.
  self->priority = static_cast<uint8_t>(kernel::inherited_priority(self));
  if (next) {
    next->priority = static_cast<uint8_t>(kernel::inherited_priority(next));
    kernel::wake(next, WakeReason::kSignalled);
  }
  // A task lowered to below a ready one must give way now.
  Task *best = kernel::pick_next();
  if (best && best->priority > self->priority) kernel::arch::request_switch();
  k_critical_leave(saved);
  return K_OK;
}

int k_mutex_held(const KMutex *mutex) { return state.running ? mutex->owner == state.current : 1; }

}  // extern "C"
