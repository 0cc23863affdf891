// The handle table of the Linux port; see handles.h.
#include "handles.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "lasting.h"
#include "linuxlink.h"

namespace linuxport {
namespace {

// Free indexes are pushed from the top down, so the first handle takes index 0 and a freed index
// is the next one reused.
struct Table {
  // Lookups read a slot's `handle` alone; creating and closing take the mutex.
  Slot slots[kSlots];
  std::mutex mutex;
  std::vector<int> freeSlots;  // guarded by mutex
  std::atomic<int> open{0};
  std::atomic<int> serials{0};
  std::atomic<int> badUses{0};

  Table() {
    freeSlots.reserve(kSlots);
    for (int i = kSlots - 1; i >= 0; --i) freeSlots.push_back(i);
  }
};

Table &table() { return lasting<Table>(); }

}  // namespace

stk::SOCKET enterHandle(int fd, int family, int type) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.freeSlots.empty()) {
    linuxlink::closeSocket(fd);
    return stk::INVALID_SOCKET;
  }
  int index = t.freeSlots.back();
  t.freeSlots.pop_back();
  Slot &slot = t.slots[index];
  // The generation wraps from kGenerations-1 back to 1, never 0, so every handle is at least
  // kSlots and below 2^30, which fits an int; the first handle on index 0 is 1 << 10 = 1024.
  slot.generation = slot.generation + 1 < kGenerations ? slot.generation + 1 : 1;
  slot.fd.store(fd, std::memory_order_relaxed);
  slot.family.store(family, std::memory_order_relaxed);
  slot.type.store(type, std::memory_order_relaxed);
  slot.serial.store(t.serials.fetch_add(1, std::memory_order_relaxed) + 1,
                    std::memory_order_relaxed);
  stk::SOCKET s = static_cast<stk::SOCKET>(slot.generation << kIndexBits) | index;
  // The handle is stored last, with release, so a findHandle() that sees it also sees the fields
  // stored above.
  slot.handle.store(s, std::memory_order_release);
  t.open.fetch_add(1, std::memory_order_relaxed);
  return s;
}

bool closeHandle(stk::SOCKET s) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  int index = s & (kSlots - 1);
  Slot &slot = t.slots[index];
  int expected = s;
  // A handle below kSlots has no generation and is refused; the exchange succeeds only if the slot
  // holds exactly s, so a stale handle leaves the slot alone.
  if (s < kSlots || !slot.handle.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
    return false;
  linuxlink::closeSocket(slot.fd.exchange(-1, std::memory_order_relaxed));
  // The read-ahead is emptied, but its buffer is kept for the slot's next socket.
  slot.aheadPos = slot.aheadLen = 0;
  t.freeSlots.push_back(index);
  t.open.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

Slot *findHandle(stk::SOCKET s) {
  // The range check comes before the index is taken, rejecting 0, negative values and values past
  // the largest generation.
  if (s < kSlots || static_cast<uint32_t>(s) >= (kGenerations << kIndexBits)) return nullptr;
  Slot &slot = table().slots[s & (kSlots - 1)];
  return slot.handle.load(std::memory_order_acquire) == s ? &slot : nullptr;
}

std::string handleLabel(stk::SOCKET s) {
  char text[16];
  if (const Slot *slot = findHandle(s))
    std::snprintf(text, sizeof text, "#%d", slot->serial.load(std::memory_order_relaxed));
  else
    std::snprintf(text, sizeof text, "?%d", s);
  return text;
}

void shutdownAllHandles() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (Slot &slot : t.slots)
    if (slot.handle.load(std::memory_order_acquire) != 0) linuxlink::shutdownSocket(slot.osFd());
}

void closeAllHandles() {
  Table &t = table();
  for (Slot &slot : t.slots) {
    int s = slot.handle.load(std::memory_order_acquire);
    // closeHandle() takes the mutex itself; resetting serials makes the next handle #1 again.
    if (s != 0) closeHandle(s);
  }
  t.serials.store(0);
  t.badUses.store(0);
}

int openHandleCount() { return table().open.load(); }

void countBadHandle() { table().badUses.fetch_add(1, std::memory_order_relaxed); }

int badHandleCount() { return table().badUses.load(); }

}  // namespace linuxport
