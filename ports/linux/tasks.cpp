// Tasks on the Linux port: each task is a thread. TaskSelf() names the calling
// thread's task state, TaskBlock() parks the task until stopTasks(), and
// fdOpenSession() opens the task's descriptor session, without which its socket
// calls fail (so a task that forgets it is caught on the PC).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call.h"
#include "handles.h"
#include "lasting.h"
#include "linuxlink.h"
#include "linuxport/control.h"
#include "port/control.h"
#include "stack/stack.h"
#include "tasks.h"
#include "trace.h"

namespace linuxport {
namespace {

struct TaskState {
  std::atomic<bool> session{false};
  std::atomic<bool> blocked{false};
};

struct TaskRecord {
  int id;
  std::string name;
  TaskState state;
  std::atomic<bool> finished{false};
  std::thread thread;
};

struct Tasks {
  std::mutex mutex;
  std::vector<std::unique_ptr<TaskRecord>> records;  // guarded by mutex
  int nextId = 1;                                    // guarded by mutex
  // `stopping` is written under blockMutex and read without it by waits.
  std::mutex blockMutex;
  std::condition_variable blockCv;
  std::atomic<bool> stopping{false};
};

Tasks &tasks() { return lasting<Tasks>(); }

// The state of the calling thread as a task. Threads that startTask() did not
// start are tasks too, each with a state of its own.
thread_local TaskState tlsOwnState;
thread_local TaskState *tlsTask = nullptr;

TaskState *self() { return tlsTask ? tlsTask : &tlsOwnState; }

TaskRecord *findTask(int id) {
  Tasks &t = tasks();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto &r : t.records)
    if (r->id == id) return r.get();
  return nullptr;
}

}  // namespace

bool sessionOpen() { return self()->session.load(std::memory_order_relaxed); }

bool stopping() { return tasks().stopping.load(); }

}  // namespace linuxport

namespace stk {

HANDLE TaskSelf(void) { return linuxport::self(); }

void TaskBlock(HANDLE task) {
  linuxport::TaskState *me = linuxport::self();
  if (linuxport::tracing()) linuxport::traceLine(task == me ? "TaskBlock" : "TaskBlock(other)");
  // Only a task's own block is served: the tasks never block one another.
  if (task != me) return;
  linuxport::Tasks &t = linuxport::tasks();
  std::unique_lock<std::mutex> lock(t.blockMutex);
  me->blocked.store(true);
  t.blockCv.notify_all();
  t.blockCv.wait(lock, [&t] { return t.stopping.load(); });
}

int fdOpenSession(HANDLE task) {
  linuxport::CallRecord call(linuxport::Call::kFdOpenSession);
  if (linuxport::tracing()) call.describe("fdOpenSession");
  if (call.injected() || !call.check(task == linuxport::self(), "not the calling task"))
    return call.failed();
  linuxport::self()->session.store(true, std::memory_order_relaxed);
  return call.end(0);
}

}  // namespace stk

namespace port {

// Threads on Linux: the stack size and priority are the system's.
int startTask(const char *name, TaskEntry entry, int /*stackBytes*/, int /*priority*/) {
  linuxport::Tasks &t = linuxport::tasks();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto record = std::make_unique<linuxport::TaskRecord>();
  linuxport::TaskRecord *r = record.get();
  r->id = t.nextId++;
  r->name = name;
  r->thread = std::thread([r, entry] {
    linuxport::tlsTask = &r->state;
    entry();
    r->finished.store(true);
    linuxport::tasks().blockCv.notify_all();
  });
  t.records.push_back(std::move(record));
  return r->id;
}

}  // namespace port

namespace linuxport {

bool waitBlocked(int id, int ms) {
  linuxport::Tasks &t = linuxport::tasks();
  linuxport::TaskRecord *r = linuxport::findTask(id);
  if (r == nullptr) return false;
  std::unique_lock<std::mutex> lock(t.blockMutex);
  return t.blockCv.wait_for(lock, std::chrono::milliseconds(ms),
                            [r] { return r->state.blocked.load(); });
}

bool taskFinished(int id) {
  linuxport::TaskRecord *r = linuxport::findTask(id);
  return r != nullptr && r->finished.load();
}

void stopTasks() {
  linuxport::Tasks &t = linuxport::tasks();
  {
    std::lock_guard<std::mutex> lock(t.blockMutex);
    t.stopping.store(true);
  }
  t.blockCv.notify_all();
  linuxlink::wakeWaiters();
  linuxport::shutdownAllHandles();
  std::vector<std::unique_ptr<linuxport::TaskRecord>> records;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    records.swap(t.records);
  }
  for (auto &r : records)
    if (r->thread.joinable()) r->thread.join();
  {
    std::lock_guard<std::mutex> lock(t.blockMutex);
    t.stopping.store(false);
  }
  linuxlink::rearmWaits();
}

}  // namespace linuxport
