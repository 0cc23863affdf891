// Tasks on the lwIP port: each task runs on a thread of lwIP's sys_arch, whose
// pointer slot (lwipport/platform.h) holds the task's record. TaskSelf() names
// that record, TaskBlock() blocks the thread for good, and fdOpenSession() opens
// the task's descriptor session, without which its socket calls fail. Threads
// the port did not start are no tasks: TaskSelf() gives them null.
#include "tasks.h"

#include <atomic>

#include "lwiplink.h"
#include "lwipport/platform.h"
#include "port/control.h"
#include "stack/stack.h"

namespace lwipport {
namespace {

// The most tasks the port runs.
constexpr int kMaxTasks = 8;

struct TaskRecord {
  port::TaskEntry entry;
  std::atomic<bool> session;
};

struct Tasks {
  TaskRecord records[kMaxTasks];
  std::atomic<int> started;
};
Tasks tasks;

TaskRecord *self() { return static_cast<TaskRecord *>(*lwipport_task_slot()); }

void run(void *arg) {
  TaskRecord *r = static_cast<TaskRecord *>(arg);
  *lwipport_task_slot() = r;
  r->entry();
  // A task body that returns has nothing left to do.
  lwiplink::blockForever();
}

}  // namespace

bool sessionOpen() {
  TaskRecord *r = self();
  return r != nullptr && r->session.load(std::memory_order_relaxed);
}

}  // namespace lwipport

namespace port {

// A task runs on a thread of lwIP's sys_arch: the board's kernel gives it the
// stack and priority asked for, Linux's threads ignore both.
int startTask(const char *name, TaskEntry entry, int stackBytes, int priority) {
  int i = lwipport::tasks.started.fetch_add(1);
  if (i >= lwipport::kMaxTasks) {
    lwipport::tasks.started.fetch_sub(1);
    return -1;
  }
  lwipport::TaskRecord &r = lwipport::tasks.records[i];
  r.entry = entry;
  r.session.store(false);
  return lwiplink::startThread(name, lwipport::run, &r, stackBytes, priority) ? i : -1;
}

}  // namespace port

namespace stk {

HANDLE TaskSelf(void) { return lwipport::self(); }

void TaskBlock(HANDLE task) {
  // Only a task's own block is served: the tasks never block one another.
  if (task == nullptr || task != lwipport::self()) return;
  lwiplink::blockForever();
}

int fdOpenSession(HANDLE task) {
  lwipport::TaskRecord *r = lwipport::self();
  if (r == nullptr || task != r) return -1;
  r->session.store(true, std::memory_order_relaxed);
  return 0;
}

}  // namespace stk
