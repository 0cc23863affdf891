// Counting semaphores (see board/kernel.h). A give hands its count straight
// to the waiter it wakes, so a task that runs in between cannot take it away.
#include "arch.h"

using kernel::state;
using kernel::Task;
using kernel::WaitKind;
using kernel::WakeReason;

extern "C" {

void k_sem_init(KSem *sem, uint32_t count) { sem->count = count; }

int k_sem_take(KSem *sem, uint32_t ms) {
  uint32_t saved = k_critical_enter();
  if (sem->count > 0) {
    --sem->count;
    k_critical_leave(saved);
    return K_OK;
  }
  if (ms == 0) {
    k_critical_leave(saved);
    return K_TIMEOUT;
  }
  k_critical_leave(saved);
  saved = kernel::enter_blocking("k_sem_take would block with interrupts masked");
  // An interrupt between the two sections may have given the count meanwhile.
  if (sem->count > 0) {
    --sem->count;
    k_critical_leave(saved);
    return K_OK;
  }
  kernel::block_current(sem, WaitKind::kSemaphore, ms);
  k_critical_leave(saved);  // the switch happens here; we run again once woken
  return state.current->wake_reason == WakeReason::kSignalled ? K_OK : K_TIMEOUT;
}

void k_sem_give(KSem *sem) {
  uint32_t saved = k_critical_enter();
  Task *waiter = kernel::best_waiter(sem);
  if (waiter) {
    kernel::wake(waiter, WakeReason::kSignalled);
  } else {
    ++sem->count;
  }
  k_critical_leave(saved);
}

}  // extern "C"
