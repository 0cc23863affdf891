// lwIP's sys_arch on the board's kernel (lwIP's sys.h describes each call):
// semaphores, mutexes, mailboxes, threads, time, protection, and the core
// lock hooks declared in lwipopts.h.
#include <stdarg.h>

#include "board/cortexm.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "board/stop.h"
#include "board/uart.h"
#include "format.h"
#include "lwip/opt.h"
#include "lwip/sys.h"

// A mailbox of sys_arch's table: the kernel mailbox, its ring and the places
// the ring has.
struct SysMbox {
  KMbox box;
  void **ring;
  uint16_t places;
  bool used;
};

namespace {

// One for the tcpip thread, one per netconn (a receive or, while listening,
// an accept mailbox), and spare ones for listeners between the two.
constexpr unsigned kMailboxes = 1 + MEMP_NUM_NETCONN + MEMP_NUM_TCP_PCB_LISTEN;

// The tcpip thread's mailbox is the first lwIP creates and the only one that
// asks for TCPIP_MBOX_SIZE places; a netconn's asks for one of the three
// sizes below, so the others' rings have the largest of them.
constexpr unsigned larger(unsigned a, unsigned b) { return a > b ? a : b; }
constexpr unsigned kNetconnPlaces =
    larger(DEFAULT_TCP_RECVMBOX_SIZE, larger(DEFAULT_UDP_RECVMBOX_SIZE, DEFAULT_ACCEPTMBOX_SIZE));

// Everything sys_arch keeps.
struct SysArch {
  SysMbox mailboxes[kMailboxes];
  void *tcpip_ring[TCPIP_MBOX_SIZE];
  void *netconn_rings[kMailboxes - 1][kNetconnPlaces];
  unsigned mailboxes_used;
  unsigned mailboxes_peak;
  KMutex core;          // LOCK_TCPIP_CORE
  KTask *tcpip_thread;  // set by LWIP_MARK_TCPIP_THREAD
  uint32_t random;
};
SysArch sys;

uint32_t to_kernel_time(u32_t timeout) { return timeout == 0 ? K_FOREVER : timeout; }

}  // namespace

extern "C" {

void sys_init(void) {
  k_mutex_init(&sys.core);
  sys.mailboxes[0].ring = sys.tcpip_ring;
  sys.mailboxes[0].places = TCPIP_MBOX_SIZE;
  for (unsigned i = 1; i < kMailboxes; ++i) {
    sys.mailboxes[i].ring = sys.netconn_rings[i - 1];
    sys.mailboxes[i].places = kNetconnPlaces;
  }
  // No entropy source on the board: mix the tick and SysTick's counter.
  sys.random = 0x9E3779B9u ^ k_now() ^ cortexm::reg(cortexm::kSysTickCvr);
  if (sys.random == 0) sys.random = 1;
}

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  k_sem_init(&sem->sem, count);
  sem->valid = 1;
  return ERR_OK;
}

void sys_sem_signal(sys_sem_t *sem) { k_sem_give(&sem->sem); }

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  uint32_t start = k_now();
  if (k_sem_take(&sem->sem, to_kernel_time(timeout)) != K_OK) return SYS_ARCH_TIMEOUT;
  return k_now() - start;
}

void sys_sem_free(sys_sem_t *sem) { sem->valid = 0; }

err_t sys_mutex_new(sys_mutex_t *mutex) {
  k_mutex_init(&mutex->mutex);
  mutex->valid = 1;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t *mutex) {
  if (k_mutex_lock(&mutex->mutex, K_FOREVER) != K_OK)
    sys_arch_assert("sys_mutex_lock: already held", __FILE__, __LINE__);
}

void sys_mutex_unlock(sys_mutex_t *mutex) {
  if (k_mutex_unlock(&mutex->mutex) != K_OK)
    sys_arch_assert("sys_mutex_unlock: not held", __FILE__, __LINE__);
}

void sys_mutex_free(sys_mutex_t *mutex) { mutex->valid = 0; }

// Takes a free mailbox of the table whose ring has size places (0: any, all
// its places); ERR_MEM when none is left.
err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  *mbox = nullptr;
  if (size > TCPIP_MBOX_SIZE) return ERR_MEM;
  sys_prot_t saved = sys_arch_protect();
  for (SysMbox &m : sys.mailboxes) {
    if (m.used || (size > 0 && m.places < size)) continue;
    m.used = true;
    if (++sys.mailboxes_used > sys.mailboxes_peak) sys.mailboxes_peak = sys.mailboxes_used;
    sys_arch_unprotect(saved);
    k_mbox_init(&m.box, m.ring, static_cast<uint16_t>(size > 0 ? size : m.places));
    *mbox = &m;
    return ERR_OK;
  }
  sys_arch_unprotect(saved);
  return ERR_MEM;
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) { k_mbox_post(&(*mbox)->box, msg, K_FOREVER); }

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  return k_mbox_post(&(*mbox)->box, msg, 0) == K_OK ? ERR_OK : ERR_MEM;
}

// Posting without waiting is safe in a handler: the kernel's give and a take
// that does not wait only mask interrupts.
err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  uint32_t start = k_now();
  if (k_mbox_fetch(&(*mbox)->box, msg, to_kernel_time(timeout)) != K_OK) return SYS_ARCH_TIMEOUT;
  return k_now() - start;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  return k_mbox_fetch(&(*mbox)->box, msg, 0) == K_OK ? 0 : SYS_MBOX_EMPTY;
}

// Returns the mailbox to the table. Messages left in it are lwIP's mistake
// (sys.h): say so on the UART.
void sys_mbox_free(sys_mbox_t *mbox) {
  SysMbox *m = *mbox;
  if (!m) return;
  if (m->box.count != 0)
    debug_printf("sys_arch: mailbox freed with %u messages in it", m->box.count);
  sys_prot_t saved = sys_arch_protect();
  m->used = false;
  --sys.mailboxes_used;
  sys_arch_unprotect(saved);
}

void sys_arch_mbox_usage(unsigned *used, unsigned *peak, unsigned *total) {
  *used = sys.mailboxes_used;
  *peak = sys.mailboxes_peak;
  *total = kMailboxes;
}

// lwIP's priorities are the kernel's (1..7); 0 asks for the default stack.
// A thread lwIP cannot get is fatal: sys.h says this call must not fail.
sys_thread_t sys_thread_new(const char *name, lwip_thread_fn thread, void *arg, int stacksize,
                            int prio) {
  uint32_t bytes = stacksize > 0 ? static_cast<uint32_t>(stacksize) : DEFAULT_THREAD_STACKSIZE;
  unsigned priority = prio < 1                ? 1
                      : prio > K_PRIORITY_MAX ? K_PRIORITY_MAX
                                              : static_cast<unsigned>(prio);
  KTask *task = k_task_create(name, thread, arg, bytes, priority);
  if (!task) sys_arch_assert("sys_thread_new: no room for the thread", __FILE__, __LINE__);
  return task;
}

u32_t sys_now(void) { return k_now(); }

sys_prot_t sys_arch_protect(void) { return k_critical_enter(); }

void sys_arch_unprotect(sys_prot_t saved) { k_critical_leave(saved); }

void sys_lock_tcpip_core(void) {
  if (k_mutex_lock(&sys.core, K_FOREVER) != K_OK)
    sys_arch_assert("core lock taken twice", __FILE__, __LINE__);
}

void sys_unlock_tcpip_core(void) {
  if (k_mutex_unlock(&sys.core) != K_OK)
    sys_arch_assert("core lock released by a non-owner", __FILE__, __LINE__);
}

void sys_mark_tcpip_thread(void) { sys.tcpip_thread = k_task_self(); }

// The core may be entered only by the owner of the core lock, never from a
// handler. Until the tcpip thread runs, tcpip_init's caller is alone with it.
void sys_check_core_locking(void) {
  if (cortexm::exception_number() != 0)
    sys_arch_assert("lwIP core called from a handler", __FILE__, __LINE__);
  if (sys.tcpip_thread && !k_mutex_held(&sys.core)) {
    sys_arch_assert("lwIP core called without the core lock", __FILE__, __LINE__);
  }
}

uint32_t sys_arch_random(void) {
  sys_prot_t saved = sys_arch_protect();
  uint32_t x = sys.random;  // xorshift32
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  sys.random = x;
  sys_arch_unprotect(saved);
  return x;
}

void sys_arch_diag(const char *format, ...) {
  char line[DEBUG_LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  unsigned n = kit_vformat_cut(line, sizeof line, format, args);
  va_end(args);
  debug_write(line, n);
}

// Writes straight to the UART: the assertion may have fired with interrupts
// masked, where waiting for the debug lines' turn is not allowed.
void sys_arch_assert(const char *message, const char *file, int line) {
  char text[DEBUG_LINE_MAX + 1];
  unsigned n = kit_format_cut(text, sizeof text, "lwIP assertion failed: %s at %s:%d in task %s\n",
                              message, file, line, k_task_name(k_task_self()));
  uart_write(text, n);
  board_stop(5);
}

}  // extern "C"
