// The no-copy buffer pool of the Linux port; see pool.h.
#include "pool.h"

#include <atomic>
#include <bit>
#include <cstdint>

#include "lasting.h"

namespace linuxport {
namespace {

static_assert(kBuffers <= 32, "the free mask is 32 bits");
// One bit per buffer: with 16 buffers this is (1 << 16) - 1 = 0xffff. The 32 case is spelled out
// because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t kAllFree = kBuffers == 32 ? ~0u : (1u << kBuffers) - 1;

struct Pool {
  // A set bit in `freeMask` is a free buffer; `lent[i]` is the buffer handle while
  // buffer i is out, 0 otherwise.
  std::atomic<uint32_t> freeMask{kAllFree};
  std::atomic<uintptr_t> lent[kBuffers] = {};
  // Only its low 24 bits reach the handle, so the count wraps there.
  uint32_t lendCount[kBuffers] = {};  // owned by whoever holds buffer i
  std::atomic<int> badFrees{0};
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];
};

Pool &pool() { return lasting<Pool>(); }

}  // namespace

int takeBuffer() {
  Pool &p = pool();
  uint32_t mask = p.freeMask.load(std::memory_order_relaxed);
  int index;
  do {
    if (mask == 0) return -1;
    // Takes the lowest free buffer. When the exchange fails, mask is reloaded with the current
    // bits and the pick is made again. The acquire pairs with putBuffer's release.
    index = std::countr_zero(mask);
  } while (!p.freeMask.compare_exchange_weak(mask, mask & ~(1u << index), std::memory_order_acquire,
                                             std::memory_order_relaxed));
  return index;
}

void putBuffer(int index) { pool().freeMask.fetch_or(1u << index, std::memory_order_release); }

unsigned char *bufferData(int index) { return pool().buffers[index]; }

stk::HANDLE lendBuffer(int index) {
  Pool &p = pool();
  uint32_t n = ++p.lendCount[index] & 0xffffff;
  // The handle is the lend count above index + 1 in the low byte, so it is never 0. For example,
  // the fifth lending of buffer 3 gives (5 << 8) | 4 = 0x504.
  uintptr_t h = (uintptr_t{n} << 8) | static_cast<uintptr_t>(index + 1);
  p.lent[index].store(h, std::memory_order_release);
  return reinterpret_cast<stk::HANDLE>(h);
}

bool releaseBuffer(stk::HANDLE hbuf) {
  Pool &p = pool();
  uintptr_t h = reinterpret_cast<uintptr_t>(hbuf);
  int index = static_cast<int>(h & 0xff) - 1;
  uintptr_t expected = h;
  // Only the exchange that finds the exact handle succeeds. A second release, or an older handle
  // to a buffer lent again, finds a different value and is counted.
  if (index < 0 || index >= kBuffers ||
      !p.lent[index].compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
    p.badFrees.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  putBuffer(index);
  return true;
}

int outstandingBufferCount() { return kBuffers - std::popcount(pool().freeMask.load()); }

int badFreeCount() { return pool().badFrees.load(); }

void resetPool() {
  Pool &p = pool();
  // lendCount is left as it is, so a later lending yields a handle that differs from any handle
  // cleared here.
  for (auto &l : p.lent) l.store(0);
  p.freeMask.store(kAllFree);
  p.badFrees.store(0);
}

}  // namespace linuxport
