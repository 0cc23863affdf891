// The fixture that the tests of the target tasks on the Linux port share: each
// case starts on a fresh port with the call trace on and ends with every task
// stopped, and reads what the tasks did from the trace and the port's counters.
#ifndef TESTS_TASK_TEST_H
#define TESTS_TASK_TEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linuxport/control.h"

namespace tasktest {

using Lines = std::vector<std::string>;

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linuxport::reset();
    linuxport::setTracing(true);
  }
  void TearDown() override {
    linuxport::stopTasks();
    linuxport::reset();
  }

  // Stops the tasks and checks that they left nothing open or lent and
  // misused no handle and no buffer.
  static void stopAndExpectClean() {
    linuxport::stopTasks();
    EXPECT_EQ(linuxport::openHandles(), 0);
    EXPECT_EQ(linuxport::outstandingBuffers(), 0);
    EXPECT_EQ(linuxport::badHandleUses(), 0);
    EXPECT_EQ(linuxport::badBufferFrees(), 0);
  }

  // Waits at most `ms` until `seq` appears in the trace as consecutive entries;
  // true if it does.
  static bool traceHasRun(const Lines &seq, int ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      Lines t = linuxport::trace();
      if (std::search(t.begin(), t.end(), seq.begin(), seq.end()) != t.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Waits at most `ms` until the trace holds `entry`; true if it does.
  static bool traceHas(const std::string &entry, int ms = 3000) { return traceHasRun({entry}, ms); }
};

}  // namespace tasktest

#endif  // TESTS_TASK_TEST_H
