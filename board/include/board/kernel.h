// A small preemptive kernel for the Cortex-M4: fixed priorities with round
// robin among equals, sleeps and time limits in milliseconds (1 kHz SysTick),
// counting semaphores, mutexes with priority inheritance, mailboxes of
// pointers. Tasks get their stacks from a static arena; nothing is ever freed.
//
// Waiting is kept in the tasks, not in the objects: a task blocked on an object
// records the object's address, and whoever signals it looks for the most
// urgent task waiting on that address. So a semaphore or a mutex is one word
// and can live inside any structure (lwIP embeds them in its own), and an
// object needs no teardown beyond nobody waiting on it.
//
// The header is plain C, for lwIP's sys_arch.
#ifndef BOARD_KERNEL_H
#define BOARD_KERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define K_FOREVER 0xFFFFFFFFu  // time limit: wait as long as it takes
#define K_OK 0
#define K_TIMEOUT (-1)  // the time limit passed first
#define K_ERROR (-2)    // the call was not allowed (see each function)

#define K_PRIORITY_IDLE 0  // the idle task's, below every other task
#define K_PRIORITY_MAX 7   // the most urgent
#define K_MAX_TASKS 16

typedef struct KTask KTask;
typedef void (*KTaskEntry)(void *arg);

typedef struct KSem {
  uint32_t count;  // touched only with interrupts masked
} KSem;

typedef struct KMutex {
  KTask *owner;
} KMutex;

// A ring of capacity pointers in caller-provided storage; items counts the
// messages, room the free places.
typedef struct KMbox {
  void **ring;
  uint16_t capacity;
  uint16_t head;
  uint16_t count;
  KSem items;
  KSem room;
} KMbox;

// One task's stack as k_stack_report gives it: the size and the most it has
// ever used, from the painted part that is still intact.
typedef struct KStackUse {
  const char *name;
  uint32_t size;
  uint32_t peak;
} KStackUse;

// Creates a task that runs entry(arg) at priority (1..K_PRIORITY_MAX) on a
// stack of stack_bytes from the arena. Before k_start it only joins the ready
// tasks; afterwards it may preempt the caller. Returns null when the task
// table or the arena is full or the priority is out of range. A task whose
// entry returns is dead; its stack is not reused.
KTask *k_task_create(const char *name, KTaskEntry entry, void *arg, uint32_t stack_bytes,
                     unsigned priority);

// Starts SysTick at 1 kHz and runs the most urgent task; never returns. The
// caller's stack becomes the handlers' stack.
__attribute__((noreturn)) void k_start(void);

// Whether k_start has run.
int k_running(void);

// The calling task (null before k_start), its name, its priority.
KTask *k_task_self(void);
const char *k_task_name(const KTask *task);
unsigned k_task_priority(const KTask *task);

// The calling task's pointer slot (null until someone stores there) and its
// error number cell (errno of the C interfaces above the kernel). Before
// k_start both are one cell shared by the start-up code.
void **k_task_slot(void);
int *k_task_errno(void);

// Milliseconds since k_start, wrapping after 49 days.
uint32_t k_now(void);

// Blocks the calling task for ms ticks; 0 only lets equal priorities run.
void k_sleep(uint32_t ms);

// Counting semaphore. take waits up to ms (0: do not wait, K_FOREVER) and
// returns K_OK or K_TIMEOUT; give hands the count to the most urgent waiter
// (the longest waiting among equals) or adds it. give and take with ms = 0
// may be called from interrupt handlers.
void k_sem_init(KSem *sem, uint32_t count);
int k_sem_take(KSem *sem, uint32_t ms);
void k_sem_give(KSem *sem);

// Mutex, not recursive. While a more urgent task waits, the owner runs at the
// waiter's priority. lock returns K_OK, K_TIMEOUT, or K_ERROR if the caller
// already owns it; unlock returns K_ERROR if the caller does not own it.
void k_mutex_init(KMutex *mutex);
int k_mutex_lock(KMutex *mutex, uint32_t ms);
int k_mutex_unlock(KMutex *mutex);
int k_mutex_held(const KMutex *mutex);  // by the calling task

// Mailbox over ring[capacity]. post waits up to ms for room, fetch up to ms for
// a message; both return K_OK or K_TIMEOUT. With ms = 0 both may be called
// from interrupt handlers. msg may be null.
void k_mbox_init(KMbox *mbox, void **ring, uint16_t capacity);
int k_mbox_post(KMbox *mbox, void *msg, uint32_t ms);
int k_mbox_fetch(KMbox *mbox, void **msg, uint32_t ms);

// Fills out[0..max) with every task's stack use in creation order and returns
// how many tasks there are (which may exceed max).
unsigned k_stack_report(KStackUse *out, unsigned max);

// Masks interrupts (and with them task switches); k_critical_leave restores
// what k_critical_enter returned. Nests; callable from handlers.
uint32_t k_critical_enter(void);
void k_critical_leave(uint32_t state);

// Whether the caller is an interrupt or fault handler rather than a task or
// the start-up code.
int k_in_handler(void);

// The context switch and the tick, named in the vector table.
void pendsv_handler(void);
void systick_handler(void);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_KERNEL_H
