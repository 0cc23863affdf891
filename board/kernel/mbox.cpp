// Mailboxes of pointers (see board/kernel.h): a ring counted by two
// semaphores, one for the messages and one for the free places.
#include "arch.h"

extern "C" {

void k_mbox_init(KMbox *mbox, void **ring, uint16_t capacity) {
  mbox->ring = ring;
  mbox->capacity = capacity;
  mbox->head = 0;
  mbox->count = 0;
  k_sem_init(&mbox->items, 0);
  k_sem_init(&mbox->room, capacity);
}

int k_mbox_post(KMbox *mbox, void *msg, uint32_t ms) {
  if (k_sem_take(&mbox->room, ms) != K_OK) return K_TIMEOUT;
  uint32_t saved = k_critical_enter();
  mbox->ring[(mbox->head + mbox->count) % mbox->capacity] = msg;
  ++mbox->count;
  k_critical_leave(saved);
  k_sem_give(&mbox->items);
  return K_OK;
}

int k_mbox_fetch(KMbox *mbox, void **msg, uint32_t ms) {
  if (k_sem_take(&mbox->items, ms) != K_OK) return K_TIMEOUT;
  uint32_t saved = k_critical_enter();
  void *first = mbox->ring[mbox->head];
  mbox->head = static_cast<uint16_t>((mbox->head + 1) % mbox->capacity);
  --mbox->count;
  k_critical_leave(saved);
  k_sem_give(&mbox->room);
  if (msg) *msg = first;
  return K_OK;
}

}  // extern "C"
