// The kernel's Linux layer (see arch.h), so the same core runs on a PC: every
// task is a thread, and one mutex is the processor. A task runs only while it
// is the core's current task; the others wait on one condition variable for
// their turn, and a switch hands the turn over with the mutex held, so exactly
// one task runs at a time and everything it wrote is seen by the next.
//
// Masking interrupts takes the mutex. The tick is a thread (the one that
// called k_start, as the handlers' stack is the caller's on the board) that
// takes the mutex once a millisecond of the host's monotonic clock and runs
// the core's tick as a handler. It cannot stop a running task's thread, so a
// switch it asks for is taken when the task next leaves a critical section,
// that is, at its next kernel call (k_now included). The next tick waits for
// that, and for the running task to make a kernel call at all, so the clock
// does not run ahead of the tasks when the host is busy (may_tick). A task
// that spins without any kernel call is never preempted here; it only slows
// the clock down.
#include <pthread.h>
#include <time.h>

#include "arch.h"
#include "board/interrupt.h"

namespace kernel::arch {

namespace {

constexpr long kTickNs = 1000000;
// How long a tick waits at most for the running task to run (see may_tick): a
// task busy without kernel calls only slows the clock down.
constexpr long kTaskWaitNs = 100 * kTickNs;

// The processor: the mutex, the turn, a switch asked for and not yet taken,
// and whether the running task has run since the last tick. The tick waits
// on ran (timed on the monotonic clock) for the task to run.
struct Cpu {
  Cpu() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&ran, &attr);
    pthread_condattr_destroy(&attr);
  }
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t turn = PTHREAD_COND_INITIALIZER;
  pthread_cond_t ran;
  bool switch_pending = false;
  bool task_ran = false;
  bool tick_waiting = false;
};
Cpu cpu;

// The tasks' stacks: painted and handed out as on the board, though the tasks
// run on their threads' stacks.
constexpr uint32_t kArenaBytes = 64 * 1024;
struct Arena {
  alignas(8) uint32_t words[kArenaBytes / 4];
};
Arena stacks;

void add_ns(timespec &t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
}

// What each thread is: the task it runs (null for the start-up code and the
// tick), whether it has interrupts masked, whether it runs a handler.
struct Thread {
  Task *task;
  bool masked;
  bool in_handler;
};
thread_local Thread self;

// With the processor held by the current task: gives the turn to the task the
// core picks and waits until the calling task's turn comes again.
void take_switch() {
  cpu.switch_pending = false;
  cpu.task_ran = false;
  if (cpu.tick_waiting) pthread_cond_signal(&cpu.ran);
  Task *next = switch_next();
  if (next == self.task) return;
  pthread_cond_broadcast(&cpu.turn);
  while (state.current != self.task) pthread_cond_wait(&cpu.turn, &cpu.lock);
}

// Whether the next tick may come, with the processor held: the switch the last
// one asked for is taken, and the task now running has made a kernel call
// since (the idle task need not). On the board nothing runs between a tick and
// its switch, and a task runs whenever the tick does not; here the host may
// keep a task's thread waiting for a while, and the clock waits with it
// rather than jump ahead of the tasks.
bool may_tick() {
  if (cpu.switch_pending) return false;
  return cpu.task_ran || !state.current || state.current->priority == K_PRIORITY_IDLE;
}

// A task's thread: waits for its first turn, runs the entry, and dies.
void *run_task(void *arg) {
  Task *task = static_cast<Task *>(arg);
  self.task = task;
  pthread_mutex_lock(&cpu.lock);
  while (state.current != task) pthread_cond_wait(&cpu.turn, &cpu.lock);
  pthread_mutex_unlock(&cpu.lock);
  task->context.entry(task->context.arg);
  task_exit();
}

}  // namespace

void init_task(Task *task, KTaskEntry entry, void *arg) {
  task->context.entry = entry;
  task->context.arg = arg;
  // Nobody waits for a task's thread: it is detached, and a dead task's one
  // waits for a turn that never comes.
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int failed = pthread_create(&thread, &attr, run_task, task);
  pthread_attr_destroy(&attr);
  if (failed) fatal("no thread for a new task");
}

void request_switch() { cpu.switch_pending = true; }

void start() {
  cpu.switch_pending = false;
  switch_next();
  pthread_cond_broadcast(&cpu.turn);
  self.in_handler = true;
  self.masked = false;
  pthread_mutex_unlock(&cpu.lock);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    add_ns(next, kTickNs);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    pthread_mutex_lock(&cpu.lock);
    timespec limit;
    clock_gettime(CLOCK_MONOTONIC, &limit);
    add_ns(limit, kTaskWaitNs);
    cpu.tick_waiting = true;
    while (!may_tick() && pthread_cond_timedwait(&cpu.ran, &cpu.lock, &limit) == 0) {
    }
    cpu.tick_waiting = false;
    cpu.task_ran = false;
    self.masked = true;
    tick();
    self.masked = false;
    // The running task takes a switch at its next kernel call, the idle task
    // at once.
    if (cpu.switch_pending) pthread_cond_broadcast(&cpu.turn);
    pthread_mutex_unlock(&cpu.lock);
    // A tick that came late is not caught up with a burst: the next one comes
    // a whole millisecond later.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
      next = now;
    }
  }
}

void idle_wait() {
  uint32_t saved = k_critical_enter();
  while (!cpu.switch_pending) pthread_cond_wait(&cpu.turn, &cpu.lock);
  k_critical_leave(saved);
}

uint32_t *arena() { return stacks.words; }

uint32_t arena_words() { return kArenaBytes / 4; }

}  // namespace kernel::arch

using kernel::arch::cpu;
using kernel::arch::self;

extern "C" {

uint32_t k_critical_enter(void) {
  if (self.masked) return 1;
  pthread_mutex_lock(&cpu.lock);
  self.masked = true;
  if (self.task) {
    cpu.task_ran = true;
    if (cpu.tick_waiting) pthread_cond_signal(&cpu.ran);
  }
  return 0;
}

void k_critical_leave(uint32_t saved) {
  if (saved || !self.masked) return;
  if (cpu.switch_pending && self.task && !self.in_handler) kernel::arch::take_switch();
  self.masked = false;
  pthread_mutex_unlock(&cpu.lock);
}

int k_in_handler(void) { return self.in_handler; }

void k_interrupt(void (*handler)(void)) {
  if (self.masked) kernel::fatal("k_interrupt with interrupts masked");
  uint32_t saved = k_critical_enter();
  bool was_handler = self.in_handler;
  self.in_handler = true;
  handler();
  self.in_handler = was_handler;
  k_critical_leave(saved);
}

}  // extern "C"
