// The conformance suite's fixture for the Linux port: tasks are threads, the port
// and its peer share loopback, and the port counts what the tasks leave behind.
#include <gtest/gtest.h>

#include <thread>

#include "linuxport/control.h"
#include "port.h"
#include "port/control.h"
#include "stack/stack.h"

namespace conformance {

const Port &port() {
  static const Port kLinux = {
      {"127.0.0.1", {127, 0, 0, 1}, "::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"127.0.0.1", {127, 0, 0, 1}, "::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      16,  // the no-copy pool's buffers
  };
  return kLinux;
}

bool bringUp() {
  linuxport::reset();
  return true;
}

void bringDown() { linuxport::stopTasks(); }

// Every thread is a task of the Linux port, with no session until it opens one.
void inTask(const std::function<void()> &body, bool session) {
  std::thread t([&body, session] {
    if (session && stk::fdOpenSession(stk::TaskSelf()) != 0)
      ADD_FAILURE() << "the task cannot open its session";
    else
      body();
  });
  t.join();
}

}  // namespace conformance
