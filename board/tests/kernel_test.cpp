// The kernel's suite, one source for every architecture layer: on the
// emulated board (Cortex-M) and on a PC (the Linux layer). Each case below
// drives the kernel through helper tasks and checks what it observes (order of
// events, ticks elapsed, return codes); what differs per layer comes from
// kernel_test_arch.h. The runner prints one line per case and the closing
// count, then stops the board (the emulator, or the process) with status 0
// when all passed.
//
// Priorities: the runner runs at 4; helpers at 2, 2, 3, 5 and 6 take jobs
// from their own mailbox, so the cases reuse them instead of creating tasks
// (the arena is never given back).
#include <stdint.h>
#include <string.h>

#include "board/debug.h"
#include "board/kernel.h"
#include "board/stop.h"
#include "kernel_test_arch.h"

namespace {

constexpr unsigned kRunnerPriority = 4;

using Job = void (*)(void *);

struct Helper {
  const char *name;
  unsigned priority;
  KTask *task;
  KMbox jobs;
  void *ring[2];
  Job job;
  void *arg;
  KSem done;
};

// The suite's state: helpers, the case being run, and its failures.
struct Suite {
  Helper helpers[5];
  const char *case_name;
  int failures;
  int passed;
  int failed;
  // Shared between a case and its helpers or the interrupt handler.
  KSem sem;
  KSem sem2;
  KMutex mutex;
  KMbox box;
  void *box_ring[4];
  volatile uint32_t stamp[8];
  volatile uint32_t counter[2];
  volatile int result[4];
};
Suite suite;

Helper &low_a = suite.helpers[0];
Helper &low_b = suite.helpers[1];
Helper &mid = suite.helpers[2];
Helper &high = suite.helpers[3];
Helper &top = suite.helpers[4];

// Reads and increments a cell another task or a handler also uses.
uint32_t take_next(volatile uint32_t &cell) {
  uint32_t value = cell;
  cell = value + 1;
  return value;
}

void check(bool ok, const char *what, int line) {
  if (ok) return;
  ++suite.failures;
  debug_printf("  %s: line %d: %s", suite.case_name, line, what);
}
#define CHECK(cond) check((cond), #cond, __LINE__)

void helper_loop(void *arg) {
  Helper *h = static_cast<Helper *>(arg);
  for (;;) {
    void *msg;
    k_mbox_fetch(&h->jobs, &msg, K_FOREVER);
    h->job(h->arg);
    k_sem_give(&h->done);
  }
}

void start(Helper &h, Job job, void *arg = nullptr) {
  h.job = job;
  h.arg = arg;
  k_mbox_post(&h.jobs, nullptr, K_FOREVER);
}

bool finished(Helper &h, uint32_t ms) { return k_sem_take(&h.done, ms) == K_OK; }

void spin_until(uint32_t tick) {
  while (static_cast<int32_t>(k_now() - tick) < 0) {
  }
}

// ---- Time

void sleep_lasts_its_ticks() {
  uint32_t before = k_now();
  k_sleep(50);
  uint32_t elapsed = k_now() - before;
  CHECK(elapsed >= 50 && elapsed <= 51);
}

void sem_take_times_out_after_its_limit() {
  k_sem_init(&suite.sem, 0);
  uint32_t before = k_now();
  CHECK(k_sem_take(&suite.sem, 20) == K_TIMEOUT);
  uint32_t elapsed = k_now() - before;
  CHECK(elapsed >= 20 && elapsed <= 21);
  CHECK(k_sem_take(&suite.sem, 0) == K_TIMEOUT);
}

void give_after_10ms(void *) {
  k_sleep(10);
  k_sem_give(&suite.sem);
}

void timed_take_returns_when_given() {
  k_sem_init(&suite.sem, 0);
  uint32_t before = k_now();
  start(low_a, give_after_10ms);
  CHECK(k_sem_take(&suite.sem, 1000) == K_OK);
  uint32_t elapsed = k_now() - before;
  CHECK(elapsed >= 9 && elapsed <= 20);
  CHECK(finished(low_a, 100));
}

// ---- Semaphores

void sem_counts_gives() {
  k_sem_init(&suite.sem, 0);
  for (int i = 0; i < 3; ++i) k_sem_give(&suite.sem);
  for (int i = 0; i < 3; ++i) CHECK(k_sem_take(&suite.sem, 0) == K_OK);
  CHECK(k_sem_take(&suite.sem, 0) == K_TIMEOUT);
  k_sem_init(&suite.sem, 2);
  CHECK(k_sem_take(&suite.sem, 0) == K_OK);
  CHECK(k_sem_take(&suite.sem, 0) == K_OK);
  CHECK(k_sem_take(&suite.sem, 0) == K_TIMEOUT);
}

void wait_and_stamp(void *slot) {
  int i = static_cast<int>(reinterpret_cast<intptr_t>(slot));
  suite.result[i] = k_sem_take(&suite.sem, 500);
  suite.stamp[i] = take_next(suite.counter[0]);
}

void give_wakes_more_urgent_waiter_at_once() {
  k_sem_init(&suite.sem, 0);
  suite.counter[0] = 0;
  start(high, wait_and_stamp, reinterpret_cast<void *>(0));  // preempts us and blocks
  k_sem_give(&suite.sem);                                    // high runs before this returns
  uint32_t after_give = take_next(suite.counter[0]);
  CHECK(finished(high, 100));
  CHECK(suite.result[0] == K_OK);
  CHECK(suite.stamp[0] == 0 && after_give == 1);
  CHECK(k_sem_take(&suite.sem, 0) == K_TIMEOUT);  // the count went to the waiter
}

void give_goes_to_most_urgent_then_oldest() {
  k_sem_init(&suite.sem, 0);
  suite.counter[0] = 0;
  // Two equal waiters, low_b first (the task table has low_a first), and a
  // more urgent one that comes last.
  start(low_b, wait_and_stamp, reinterpret_cast<void *>(2));
  k_sleep(2);
  start(low_a, wait_and_stamp, reinterpret_cast<void *>(1));
  k_sleep(2);
  start(mid, wait_and_stamp, reinterpret_cast<void *>(3));
  k_sleep(2);
  // One count at a time, each given a moment to run, so the stamps say who
  // got which count.
  for (int i = 0; i < 3; ++i) {
    k_sem_give(&suite.sem);
    k_sleep(2);
  }
  CHECK(finished(low_a, 100) && finished(low_b, 100) && finished(mid, 100));
  CHECK(suite.result[1] == K_OK && suite.result[2] == K_OK && suite.result[3] == K_OK);
  CHECK(suite.stamp[3] == 0 && suite.stamp[2] == 1 && suite.stamp[1] == 2);
  CHECK(k_sem_take(&suite.sem, 0) == K_TIMEOUT);  // each give went to a waiter
}

// ---- Scheduling

void spin_counting(void *which) {
  int i = static_cast<int>(reinterpret_cast<intptr_t>(which));
  suite.stamp[i] = k_now();  // when it first ran
  uint32_t until = k_now() + 40;
  while (static_cast<int32_t>(k_now() - until) < 0) take_next(suite.counter[i]);
  suite.stamp[2 + i] = k_now();  // when it ended
}

void equal_priorities_share_the_processor() {
  suite.counter[0] = 0;
  suite.counter[1] = 0;
  // Two spinners at priority 2 that never block, while we wait. Without
  // round robin the second would start only when the first is done.
  start(low_a, spin_counting, reinterpret_cast<void *>(0));
  start(low_b, spin_counting, reinterpret_cast<void *>(1));
  CHECK(finished(low_a, 500) && finished(low_b, 500));
  CHECK(suite.counter[0] > 0 && suite.counter[1] > 0);
  // Each began before the other ended, within a tick or two of each other.
  CHECK(static_cast<int32_t>(suite.stamp[1] - suite.stamp[2]) < 0);
  CHECK(static_cast<int32_t>(suite.stamp[0] - suite.stamp[3]) < 0);
  int32_t apart = static_cast<int32_t>(suite.stamp[1] - suite.stamp[0]);
  CHECK(apart >= -2 && apart <= 2);
}

void more_urgent_task_preempts_at_once() {
  suite.counter[0] = 0;
  // A task created or woken above us runs before the call that readied it returns.
  k_sem_init(&suite.sem, 0);
  start(top, [](void *) { suite.stamp[0] = take_next(suite.counter[0]); });
  suite.stamp[1] = take_next(suite.counter[0]);
  CHECK(finished(top, 100));
  CHECK(suite.stamp[0] == 0 && suite.stamp[1] == 1);
  // One below us waits until we block.
  start(low_a, [](void *) { suite.stamp[2] = take_next(suite.counter[0]); });
  spin_until(k_now() + 5);
  suite.stamp[3] = take_next(suite.counter[0]);
  CHECK(finished(low_a, 100));
  CHECK(suite.stamp[3] == 2 && suite.stamp[2] == 3);
}

// ---- Mutexes

void lock_count_unlock(void *) {
  for (int i = 0; i < 200; ++i) {
    k_mutex_lock(&suite.mutex, K_FOREVER);
    uint32_t v = suite.counter[0];
    k_sleep(0);  // let the other one try in the middle
    suite.counter[0] = v + 1;
    k_mutex_unlock(&suite.mutex);
  }
}

void mutex_excludes() {
  k_mutex_init(&suite.mutex);
  suite.counter[0] = 0;
  start(low_a, lock_count_unlock);
  start(low_b, lock_count_unlock);
  CHECK(finished(low_a, 2000) && finished(low_b, 2000));
  CHECK(suite.counter[0] == 400);
}

void hold_mutex(void *) {
  k_mutex_lock(&suite.mutex, K_FOREVER);
  k_sem_give(&suite.sem);
  k_sem_take(&suite.sem2, K_FOREVER);
  k_mutex_unlock(&suite.mutex);
}

void mutex_misuse_is_refused() {
  k_mutex_init(&suite.mutex);
  CHECK(k_mutex_unlock(&suite.mutex) == K_ERROR);
  CHECK(k_mutex_lock(&suite.mutex, K_FOREVER) == K_OK);
  CHECK(k_mutex_held(&suite.mutex));
  CHECK(k_mutex_lock(&suite.mutex, K_FOREVER) == K_ERROR);
  CHECK(k_mutex_unlock(&suite.mutex) == K_OK);
  CHECK(!k_mutex_held(&suite.mutex));
  // Held by another task: a time limit runs out, and unlock is not ours to do.
  k_sem_init(&suite.sem, 0);
  k_sem_init(&suite.sem2, 0);
  start(high, hold_mutex);
  CHECK(k_sem_take(&suite.sem, 100) == K_OK);
  uint32_t before = k_now();
  CHECK(k_mutex_lock(&suite.mutex, 15) == K_TIMEOUT);
  uint32_t elapsed = k_now() - before;
  CHECK(elapsed >= 15 && elapsed <= 16);
  CHECK(k_mutex_lock(&suite.mutex, 0) == K_TIMEOUT);
  CHECK(k_mutex_unlock(&suite.mutex) == K_ERROR);
  CHECK(!k_mutex_held(&suite.mutex));
  k_sem_give(&suite.sem2);
  CHECK(finished(high, 100));
  CHECK(k_mutex_lock(&suite.mutex, 0) == K_OK);
  CHECK(k_mutex_unlock(&suite.mutex) == K_OK);
}

void low_holds_then_spins(void *) {
  k_mutex_lock(&suite.mutex, K_FOREVER);
  k_sem_give(&suite.sem);
  spin_until(k_now() + 30);
  suite.stamp[4] = k_task_priority(k_task_self());  // what it ran at while held
  k_mutex_unlock(&suite.mutex);
  suite.stamp[5] = k_task_priority(k_task_self());
}

void mid_spins(void *) { spin_until(k_now() + 200); }

void high_locks(void *) {
  uint32_t before = k_now();
  suite.result[0] = k_mutex_lock(&suite.mutex, 100);
  suite.stamp[6] = k_now() - before;
  if (suite.result[0] == K_OK) k_mutex_unlock(&suite.mutex);
}

void owner_inherits_waiters_priority() {
  // low (2) holds the mutex, mid (3) would starve it, top (6) wants it: with
  // inheritance low runs at 6, finishes its 30 ms and hands over; without it
  // top's 100 ms run out while mid spins.
  k_mutex_init(&suite.mutex);
  k_sem_init(&suite.sem, 0);
  start(low_a, low_holds_then_spins);
  CHECK(k_sem_take(&suite.sem, 100) == K_OK);
  start(mid, mid_spins);
  start(top, high_locks);
  CHECK(finished(top, 300));
  CHECK(suite.result[0] == K_OK);
  CHECK(suite.stamp[6] <= 40);
  CHECK(suite.stamp[4] == top.priority);
  CHECK(finished(low_a, 300) && finished(mid, 300));
  CHECK(suite.stamp[5] == low_a.priority);  // given back with the mutex
}

// ---- Mailboxes

void post_forever(void *msg) { suite.result[1] = k_mbox_post(&suite.box, msg, K_FOREVER); }

void mailbox_keeps_order_and_limits() {
  k_mbox_init(&suite.box, suite.box_ring, 4);
  void *msg = nullptr;
  CHECK(k_mbox_fetch(&suite.box, &msg, 0) == K_TIMEOUT);
  uint32_t before = k_now();
  CHECK(k_mbox_fetch(&suite.box, &msg, 10) == K_TIMEOUT);
  CHECK(k_now() - before >= 10);
  int values[5];
  for (int i = 0; i < 4; ++i) CHECK(k_mbox_post(&suite.box, &values[i], 0) == K_OK);
  CHECK(k_mbox_post(&suite.box, &values[4], 0) == K_TIMEOUT);
  before = k_now();
  CHECK(k_mbox_post(&suite.box, &values[4], 12) == K_TIMEOUT);
  CHECK(k_now() - before >= 12);
  for (int i = 0; i < 4; ++i) {
    CHECK(k_mbox_fetch(&suite.box, &msg, 0) == K_OK);
    CHECK(msg == &values[i]);
  }
  // Around the ring many times, a null message among them.
  bool in_order = true;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 3; ++i) k_mbox_post(&suite.box, i == 1 ? nullptr : &values[i], 0);
    for (int i = 0; i < 3; ++i) {
      if (k_mbox_fetch(&suite.box, &msg, 0) != K_OK || msg != (i == 1 ? nullptr : &values[i])) {
        in_order = false;
      }
    }
  }
  CHECK(in_order);
  // A poster blocked on a full box goes on when a place frees up.
  for (int i = 0; i < 4; ++i) k_mbox_post(&suite.box, &values[i], 0);
  suite.result[1] = 99;
  start(high, post_forever, &values[4]);
  CHECK(suite.result[1] == 99);  // high blocked: the box is full
  CHECK(k_mbox_fetch(&suite.box, &msg, 0) == K_OK && msg == &values[0]);
  CHECK(finished(high, 100));
  CHECK(suite.result[1] == K_OK);
  for (int i = 1; i < 5; ++i) CHECK(k_mbox_fetch(&suite.box, &msg, 0) == K_OK && msg == &values[i]);
  CHECK(k_mbox_fetch(&suite.box, nullptr, 0) == K_TIMEOUT);
}

// ---- Interrupts: the LAN9118's interrupt, raised by software, stands in for
// a device.

void fetch_in_high(void *) {
  void *msg = nullptr;
  suite.result[2] = k_mbox_fetch(&suite.box, &msg, 200);
  suite.stamp[0] = take_next(suite.counter[0]);
  suite.stamp[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(msg));
}

void handler_gives_and_posts() {
  k_sem_init(&suite.sem, 0);
  k_mbox_init(&suite.box, suite.box_ring, 4);
  suite.counter[0] = 0;
  start(high, fetch_in_high);  // blocks at once in the fetch
  test_arch::raise_interrupt();
  // The handler runs within a few instructions; high takes its message and
  // runs before we get back.
  for (unsigned spin = 0; spin < 100000 && suite.counter[0] == 0; ++spin) {
  }
  suite.stamp[2] = take_next(suite.counter[0]);
  CHECK(k_sem_take(&suite.sem, 0) == K_OK);
  CHECK(finished(high, 100));
  CHECK(suite.result[2] == K_OK);
  CHECK(suite.stamp[1] == 0x1234u);
  CHECK(suite.stamp[0] == 0 && suite.stamp[2] == 1);
  test_arch::clear_interrupt();
}

// ---- Task records

void use_1500_bytes(void *) {
  volatile uint8_t buffer[1500];
  for (unsigned i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(i);
  suite.result[0] = buffer[1499];
}

void stack_report_shows_peaks() {
  start(mid, use_1500_bytes);
  CHECK(finished(mid, 100));
  KStackUse use[K_MAX_TASKS];
  unsigned n = k_stack_report(use, K_MAX_TASKS);
  bool seen_mid = false, seen_idle = false;
  for (unsigned i = 0; i < n && i < K_MAX_TASKS; ++i) {
    CHECK(use[i].peak <= use[i].size);
    if (strcmp(use[i].name, mid.name) == 0) {
      seen_mid = true;
      CHECK(use[i].size == 2048);
      if (test_arch::kStacksFromArena) CHECK(use[i].peak >= 1500 && use[i].peak < 2048);
    }
    if (strcmp(use[i].name, "idle") == 0) {
      seen_idle = true;
      if (test_arch::kStacksFromArena) CHECK(use[i].peak > 0 && use[i].peak < 128);
    }
  }
  CHECK(seen_mid && seen_idle);
}

void set_own_cells(void *) {
  suite.result[0] = *k_task_errno();
  suite.result[1] = *k_task_slot() == nullptr;
  *k_task_errno() = 7;
  *k_task_slot() = &suite;
  suite.result[2] = strcmp(k_task_name(k_task_self()), low_b.name) == 0;
}

void tasks_have_their_own_cells() {
  *k_task_errno() = 5;
  *k_task_slot() = &suite.sem;
  start(low_b, set_own_cells);
  CHECK(finished(low_b, 100));
  CHECK(suite.result[0] == 0 && suite.result[1] && suite.result[2]);
  CHECK(*k_task_errno() == 5);
  CHECK(*k_task_slot() == &suite.sem);
  CHECK(strcmp(k_task_name(k_task_self()), "runner") == 0);
}

void returns_at_once(void *) { take_next(suite.counter[0]); }

void creation_limits() {
  CHECK(k_task_create("zero", returns_at_once, nullptr, 512, K_PRIORITY_IDLE) == nullptr);
  CHECK(k_task_create("eight", returns_at_once, nullptr, 512, K_PRIORITY_MAX + 1) == nullptr);
  CHECK(k_task_create("huge", returns_at_once, nullptr, 0x40000000u, 1) == nullptr);
  CHECK(k_task_create("tiny", returns_at_once, nullptr, 16, 1) == nullptr);
  // Fill the table with tasks that end at once; the kernel goes on without them.
  suite.counter[0] = 0;
  unsigned made = 0;
  while (made < K_MAX_TASKS && k_task_create("brief", returns_at_once, nullptr, 256, 5)) ++made;
  KStackUse use[1];
  CHECK(k_stack_report(use, 1) == K_MAX_TASKS);
  CHECK(made == K_MAX_TASKS - 7);   // runner, five helpers, idle
  CHECK(suite.counter[0] == made);  // more urgent than us: they all ran already
  uint32_t before = k_now();
  k_sleep(3);
  CHECK(k_now() - before >= 3);
}

struct Case {
  const char *name;
  void (*run)();
};
const Case kCases[] = {
    {"sleep_lasts_its_ticks", sleep_lasts_its_ticks},
    {"sem_take_times_out_after_its_limit", sem_take_times_out_after_its_limit},
    {"timed_take_returns_when_given", timed_take_returns_when_given},
    {"sem_counts_gives", sem_counts_gives},
    {"give_wakes_more_urgent_waiter_at_once", give_wakes_more_urgent_waiter_at_once},
    {"give_goes_to_most_urgent_then_oldest", give_goes_to_most_urgent_then_oldest},
    {"equal_priorities_share_the_processor", equal_priorities_share_the_processor},
    {"more_urgent_task_preempts_at_once", more_urgent_task_preempts_at_once},
    {"mutex_excludes", mutex_excludes},
    {"mutex_misuse_is_refused", mutex_misuse_is_refused},
    {"owner_inherits_waiters_priority", owner_inherits_waiters_priority},
    {"mailbox_keeps_order_and_limits", mailbox_keeps_order_and_limits},
    {"handler_gives_and_posts", handler_gives_and_posts},
    {"stack_report_shows_peaks", stack_report_shows_peaks},
    {"tasks_have_their_own_cells", tasks_have_their_own_cells},
    {"creation_limits", creation_limits},  // last: it fills the task table
};

void runner(void *) {
  for (const Case &c : kCases) {
    suite.case_name = c.name;
    suite.failures = 0;
    c.run();
    if (suite.failures == 0) {
      ++suite.passed;
      debug_printf("ok %s", c.name);
    } else {
      ++suite.failed;
      debug_printf("FAIL %s", c.name);
    }
  }
  debug_printf("%d passed, %d failed", suite.passed, suite.failed);
  board_stop(suite.failed == 0 ? 0 : 1);
}

}  // namespace

// The test's device interrupt: gives the suite's semaphore and posts 0x1234.
extern "C" void lan9118_handler(void) {
  k_sem_give(&suite.sem);
  k_mbox_post(&suite.box, reinterpret_cast<void *>(0x1234), 0);
}

int main() {
  static const char *const names[5] = {"low_a", "low_b", "mid", "high", "top"};
  static const unsigned priorities[5] = {2, 2, 3, 5, 6};
  for (unsigned i = 0; i < 5; ++i) {
    Helper &h = suite.helpers[i];
    h.name = names[i];
    h.priority = priorities[i];
    k_mbox_init(&h.jobs, h.ring, 2);
    k_sem_init(&h.done, 0);
    h.task = k_task_create(h.name, helper_loop, &h, 2048, h.priority);
  }
  k_task_create("runner", runner, nullptr, 2048, kRunnerPriority);
  k_start();
}
