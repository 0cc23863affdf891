// Tests of what the Linux port has beyond the stack interface: failure
// injection, the call trace, a host without IPv6, stopping tasks, and waits
// with data read ahead. The
// interface's own promises are the conformance suite's (tests/conformance/).
// Runs in a private network namespace (loopback only).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "linuxport/control.h"
#include "port/control.h"
#include "stack/stack.h"
#include "stack_records.h"
#include "target_support.h"

namespace {

using namespace stk;
using stacktest::record;

// Runs `body` on a thread of its own, which the port sees as a fresh task.
void inTask(const std::function<void()> &body) {
  std::thread t(body);
  t.join();
}

sockaddr_in loopback4(uint16_t port) { return stacktest::record4({127, 0, 0, 1}, port); }

class LinuxPort : public ::testing::Test {
 protected:
  void SetUp() override { linuxport::reset(); }
  void TearDown() override {
    linuxport::stopTasks();
    EXPECT_EQ(linuxport::openHandles(), 0);
    EXPECT_EQ(linuxport::outstandingBuffers(), 0);
    linuxport::reset();
  }
};

TEST_F(LinuxPort, InjectedFailureHitsExactlyTheNthCall) {
  linuxport::setTracing(true);
  linuxport::failCall(linuxport::Call::kBind, 2);
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5011), sb = loopback4(5012);
    EXPECT_EQ(stk::bind(a, record(&sa), sizeof sa), 0);
    EXPECT_EQ(stk::bind(b, record(&sb), sizeof sb), -1);
    EXPECT_EQ(stk::bind(b, record(&sb), sizeof sb), 0);
    fdClose(a);
    fdClose(b);
  });
  std::vector<std::string> expected = {
      "fdOpenSession=0",         "socket(2,2,17)=#1", "socket(2,2,17)=#2", "bind(#1,16)=0",
      "bind(#2,16)=-1 injected", "bind(#2,16)=0",     "fdClose(#1)=0",     "fdClose(#2)=0"};
  EXPECT_EQ(linuxport::trace(), expected);
}

TEST_F(LinuxPort, TraceNamesWhyACallFailed) {
  linuxport::setTracing(true);
  inTask([] { stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); });
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5013);
    stk::bind(a, record(&sa), sizeof sa);
    stk::bind(b, record(&sa), sizeof sa);
    stk::listen(b, 1);
    fdClose(a);
    fdClose(a);
    fdClose(b);
  });
  std::vector<std::string> t = linuxport::trace();
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t[0], "socket(2,2,17)=-1 no session");
  EXPECT_EQ(t[5], "bind(#2,16)=-1 address in use");
  EXPECT_EQ(t[6], "listen(#2,1)=-1 wrong socket type");
  EXPECT_EQ(t[8].substr(0, 9), "fdClose(?");
  EXPECT_EQ(t[8].substr(t[8].size() - 15), ")=-1 bad handle");
}

TEST_F(LinuxPort, WithoutIPv6OnlyIPv4SocketsOpen) {
  linuxport::setIpv6Available(false);
  inTask([] {
    fdOpenSession(TaskSelf());
    EXPECT_EQ(stk::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
    SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET);
    fdClose(s);
  });
}

// A task that waits without limit on one socket and records what the wait gave.
std::atomic<int> gWaitResult{1};
void waitingTask() {
  fdOpenSession(TaskSelf());
  SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  FDSET r, w, x;
  fdsetClear(&r);
  fdsetAdd(&r, s);
  fdsetClear(&w);
  fdsetClear(&x);
  gWaitResult = fdSelect(4, &r, &w, &x, nullptr);
  fdClose(s);
  DbgPrintf(1, "waiter %s\n", "done");
  TaskBlock(TaskSelf());
}

TEST_F(LinuxPort, StoppingFailsPendingWaitsAndEndsBlocks) {
  gWaitResult = 1;
  int id = port::startTask("waiter", waitingTask, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(linuxport::waitBlocked(id, 0));
  auto start = std::chrono::steady_clock::now();
  linuxport::stopTasks();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(gWaitResult.load(), -1);
  EXPECT_EQ(linuxport::debugLines(), std::vector<std::string>{"waiter done\n"});

  // The port serves again after a stop.
  gWaitResult = 1;
  id = port::startTask("waiter", waitingTask, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gWaitResult.load(), 1);
  linuxport::stopTasks();
  EXPECT_EQ(gWaitResult.load(), -1);
}

// A wait with data read ahead for one handle returns at once without asking
// Linux about the others every time; a newcomer on a listener in the same set
// still shows within a few waits, while the data stays unread, and a question
// about writes is answered at once.
TEST_F(LinuxPort, DataReadAheadHidesNoOtherHandleForLong) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET listener = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa = loopback4(5013);
    ASSERT_EQ(stk::bind(listener, record(&sa), sizeof sa), 0);
    ASSERT_EQ(stk::listen(listener, 2), 0);
    testnet::Fd first = testnet::tcpConnect(4, 5013, 2000);
    ASSERT_TRUE(testnet::sendAll(first, std::string(10000, 'x').data(), 10000));
    SOCKET session = stk::accept(listener, nullptr, nullptr);
    ASSERT_NE(session, INVALID_SOCKET);
    char buf[100];
    ASSERT_EQ(stk::recv(session, buf, sizeof buf, 0), int(sizeof buf));  // the rest is read ahead
    testnet::Fd second = testnet::tcpConnect(4, 5013, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int waits = 0;
    bool newcomer = false;
    while (!newcomer && waits < 8) {
      FDSET r, w, x;
      fdsetClear(&r);
      fdsetAdd(&r, session);
      fdsetAdd(&r, listener);
      fdsetClear(&w);
      fdsetClear(&x);
      stk::timeval limit{1, 0};
      ASSERT_GE(fdSelect(4, &r, &w, &x, &limit), 1);
      EXPECT_TRUE(fdsetTestEntry(&r, session));
      newcomer = fdsetTestEntry(&r, listener) != 0;
      ++waits;
    }
    EXPECT_TRUE(newcomer) << "the listener did not show in " << waits << " waits";
    // A question about writes is always put to Linux: the session's room to
    // send shows in the first wait, data read ahead or not.
    FDSET r, w, x;
    fdsetClear(&r);
    fdsetAdd(&r, session);
    fdsetClear(&w);
    fdsetAdd(&w, session);
    fdsetClear(&x);
    stk::timeval limit{1, 0};
    EXPECT_EQ(fdSelect(4, &r, &w, &x, &limit), 2);
    EXPECT_TRUE(fdsetTestEntry(&w, session));
    fdClose(session);
    fdClose(listener);
  });
}

}  // namespace
