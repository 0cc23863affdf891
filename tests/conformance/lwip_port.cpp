// The conformance suite's fixture for the lwIP port: lwIP runs behind a TAP
// device of the test's private network namespace, as in lwiptarget (lwIP at
// 10.0.0.2 and fd00::2, Linux at 10.0.0.1 and fd00::1), and the cases' peers are
// Linux sockets on the device's Linux side. lwIP comes up once per process and
// stays up; the port runs at most lwipport::kMaxTasks tasks per process, and a
// task never ends, so one task with its session open serves every case, and a
// task without a session is started only when a case asks for one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "linkdev.h"
#include "port.h"
#include "port/control.h"
#include "stack/stack.h"
#include "tapnetif.h"
#include "target_support.h"

namespace conformance {
namespace {

// The longest a case's task may run: a task that hangs ends the test program.
constexpr auto kTaskLimit = std::chrono::seconds(30);

// Hands a body to a task and its end back. Task entries take no argument, so
// the task finds its work here.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  const std::function<void()> *body = nullptr;
  bool forSession = false;  // whether the task with a session is to take it
  bool done = false;
  bool sessionTask = false;  // whether that task has been started
};
// Never destroyed: the task with a session still waits on it when the program
// ends, and destroying a condition variable with a waiter blocks.
Mailbox &mailbox = *new Mailbox;

// Takes the body meant for a task of the given kind, runs it, and reports its end.
void runOne(bool session) {
  std::unique_lock<std::mutex> lock(mailbox.m);
  mailbox.cv.wait(lock, [session] {
    return mailbox.body != nullptr && !mailbox.done && mailbox.forSession == session;
  });
  const std::function<void()> *body = mailbox.body;
  lock.unlock();
  (*body)();
  lock.lock();
  mailbox.done = true;
  mailbox.cv.notify_all();
}

void freshTask() { runOne(false); }

void sessionTask() {
  if (stk::fdOpenSession(stk::TaskSelf()) != 0) {
    std::fputs("conformance: the task cannot open its session\n", stderr);
    return;
  }
  for (;;) runOne(true);
}

}  // namespace

const Port &port() {
  static const Port kLwip = {
      {"10.0.0.2", {10, 0, 0, 2}, "fd00::2", {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"10.0.0.1", {10, 0, 0, 1}, "fd00::1", {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      0,  // the netbufs (MEMP_NUM_NETBUF) run out before the loans
  };
  return kLwip;
}

bool bringUp() {
  static int up = 0;  // 0 not yet tried, 1 up, -1 failed
  if (up != 0) return up > 0;
  up = -1;
  char why[160];
  linkdev::Device link;
  if (!linkdev::openTap("kit0", 1500, &link, why, sizeof why)) {
    std::fprintf(stderr, "conformance: cannot create TAP device kit0 (%s)\n", why);
    return false;
  }
  if (!tapnetif::start(link, 1500)) {
    std::fputs("conformance: lwIP cannot add the interface\n", stderr);
    return false;
  }
  // Even without duplicate detection Linux marks a new IPv6 address tentative
  // for a moment, and a socket cannot bind it until the kernel's work queue has
  // cleared the mark.
  for (int i = 0; i < 300; ++i) {
    if (testnet::udpSocketAt(port().peer.text6).valid()) {
      up = 1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "conformance: %s stays unusable\n", port().peer.text6);
  return false;
}

// lwIP's tasks cannot be stopped: a case's task has ended when inTask() returns.
void bringDown() {}

void inTask(const std::function<void()> &body, bool session) {
  std::unique_lock<std::mutex> lock(mailbox.m);
  bool started = true;
  if (!session)
    started = port::startTask("fresh", freshTask, 0, 0) >= 0;
  else if (!mailbox.sessionTask)
    started = mailbox.sessionTask = port::startTask("session", sessionTask, 0, 0) >= 0;
  if (!started) {
    ADD_FAILURE() << "the port runs no more tasks";
    return;
  }
  mailbox.body = &body;
  mailbox.forSession = session;
  mailbox.done = false;
  mailbox.cv.notify_all();
  if (!mailbox.cv.wait_for(lock, kTaskLimit, [] { return mailbox.done; })) {
    std::fputs("conformance: a task did not end within its limit\n", stderr);
    std::abort();
  }
  mailbox.body = nullptr;
}

}  // namespace conformance
