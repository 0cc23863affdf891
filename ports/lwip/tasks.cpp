// Tasks on the lwIP port: each task runs on a thread of lwIP's sys_arch, whose
// pointer slot (lwipport/platform.h) holds the task's record. TaskSelf() names
// that record, TaskBlock() blocks the thread for good, and fdOpenSession() opens
// the task's descriptor session, without which its socket calls fail. Threads
// the port did not start are no tasks: TaskSelf() gives them null.
#include "tasks.h"

#include <atomic>

#include "lwiplink.h"
#include "lwipport/control.h"
#include "lwipport/platform.h"
#include "stack/stack.h"

namespace lwipport {
namespace {

struct TaskRecord {
  TaskEntry entry;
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

bool startTask(const char *name, TaskEntry entry, int stackBytes, int priority) {
  int i = tasks.started.fetch_add(1);
  if (i >= kMaxTasks) {
    tasks.started.fetch_sub(1);
    return false;
  }
  TaskRecord &r = tasks.records[i];
  r.entry = entry;
  r.session.store(false);
  return lwiplink::startThread(name, run, &r, stackBytes, priority);
}

}  // namespace lwipport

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
