// Semaphores, mutexes and mailboxes (see board/kernel.h). A signal hands what
// it signals straight to the waiter it wakes (a semaphore's count, a mutex's
// ownership), so a task that runs in between cannot take it away.
#include "arch.h"

using kernel::state;
using kernel::Task;
using kernel::WaitKind;
using kernel::WakeReason;

extern "C" {

void k_sem_init(KSem* sem, uint32_t count) { sem->count = count; }

int k_sem_take(KSem* sem, uint32_t ms) {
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

void k_sem_give(KSem* sem) {
  uint32_t saved = k_critical_enter();
  Task* waiter = kernel::best_waiter(sem);
  if (waiter) {
    kernel::wake(waiter, WakeReason::kSignalled);
  } else {
    ++sem->count;
  }
  k_critical_leave(saved);
}

void k_mutex_init(KMutex* mutex) { mutex->owner = nullptr; }

int k_mutex_lock(KMutex* mutex, uint32_t ms) {
  if (!state.running) return K_OK;  // start-up code runs alone
  uint32_t saved = k_critical_enter();
  Task* self = state.current;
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

int k_mutex_unlock(KMutex* mutex) {
  if (!state.running) return K_OK;
  uint32_t saved = k_critical_enter();
  Task* self = state.current;
  if (mutex->owner != self) {
    k_critical_leave(saved);
    return K_ERROR;
  }
  Task* next = kernel::best_waiter(mutex);
  mutex->owner = next;
  // Give back what the waiters lent; those of other mutexes we own still count.
  self->priority = static_cast<uint8_t>(kernel::inherited_priority(self));
  if (next) {
    next->priority = static_cast<uint8_t>(kernel::inherited_priority(next));
    kernel::wake(next, WakeReason::kSignalled);
  }
  // A task lowered to below a ready one must give way now.
  Task* best = kernel::pick_next();
  if (best && best->priority > self->priority) kernel::arch::request_switch();
  k_critical_leave(saved);
  return K_OK;
}

int k_mutex_held(const KMutex* mutex) { return state.running ? mutex->owner == state.current : 1; }

void k_mbox_init(KMbox* mbox, void** ring, uint16_t capacity) {
  mbox->ring = ring;
  mbox->capacity = capacity;
  mbox->head = 0;
  mbox->count = 0;
  k_sem_init(&mbox->items, 0);
  k_sem_init(&mbox->room, capacity);
}

int k_mbox_post(KMbox* mbox, void* msg, uint32_t ms) {
  if (k_sem_take(&mbox->room, ms) != K_OK) return K_TIMEOUT;
  uint32_t saved = k_critical_enter();
  mbox->ring[(mbox->head + mbox->count) % mbox->capacity] = msg;
  ++mbox->count;
  k_critical_leave(saved);
  k_sem_give(&mbox->items);
  return K_OK;
}

int k_mbox_fetch(KMbox* mbox, void** msg, uint32_t ms) {
  if (k_sem_take(&mbox->items, ms) != K_OK) return K_TIMEOUT;
  uint32_t saved = k_critical_enter();
  void* first = mbox->ring[mbox->head];
  mbox->head = static_cast<uint16_t>((mbox->head + 1) % mbox->capacity);
  --mbox->count;
  k_critical_leave(saved);
  k_sem_give(&mbox->room);
  if (msg) *msg = first;
  return K_OK;
}

}  // extern "C"
