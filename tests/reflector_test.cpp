// Tests of the echo tasks on the Linux port: every start-up failure, the failed
// wait, the session rules, the time limit, and what a run leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "linuxport/control.h"
#include "port/control.h"
#include "reflector.h"
#include "target_support.h"
#include "task_test.h"

namespace {

using linuxport::Call;
using tasktest::Lines;

// One of the two echo tasks, together with the strings its trace and debug output are expected to
// show, so that each test below is written once and run for both IP versions.
struct Variant {
  const char *name;
  port::TaskEntry entry;
  int version;
  const char *streamSocket, *datagramSocket;  // as the trace shows them
  // The address length as the trace prints it in each bind: "16" for the IPv4 task, "28" for the
  // IPv6 task.
  const char *addrlen;
  // The debug lines the task prints once it is ready to serve, and when it gives up.
  const char *ready, *fatal;
};

const Variant kV4{"reflector",
                  reflector,
                  4,
                  "socket(2,4,6)",
                  "socket(2,2,17)",
                  "16",
                  "Reflector Initialized\n",
                  "Reflector Fatal Error\n"};
const Variant kV6{"v6reflector",
                  v6reflector,
                  6,
                  "socket(10,1,6)",
                  "socket(10,2,17)",
                  "28",
                  "V6Reflector Initialized\n",
                  "V6Reflector Fatal Error\n"};

class Echo : public tasktest::TaskTest {
 protected:
  // Starts the task and waits for its ready line.
  int start(const Variant &v) {
    int id = port::startTask(v.name, v.entry, 0, 0);
    // EXPECT rather than ASSERT, so a missing ready line fails the test but the id is still
    // returned and the task can be stopped.
    EXPECT_TRUE(linuxport::waitDebugLine(v.ready, 3000));
    return id;
  }

  static std::string echoOnce(const testnet::Fd &c, const std::string &data) {
    // Fewer bytes than `data` come back when the echo is cut short or takes longer than 3 s.
    return testnet::echoThrough(c, data, 3000);
  }

  // A connection to the echo port of IP version `version`, checked with one
  // echo of `probe`.
  static testnet::Fd echoed(int version, const std::string &probe) {
    // Port 7 on the loopback of `version`; the connection is returned even when a check fails, so
    // the caller's later steps still run.
    testnet::Fd c = testnet::tcpConnect(version, 7, 2000);
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(echoOnce(c, probe), probe);
    return c;
  }
};

// Start-up: the calls in order, and which sockets each failure must close.
struct Step {
  // The call to fail, and which occurrence of it, counted from 1 per kind of call; the datagram
  // socket is therefore the second kSocket.
  Call call;
  int nth;
};
// Index i here matches entry i of `ok`, `bad` and kNames, so the three lists must keep the same
// order.
const Step kSteps[] = {{Call::kFdOpenSession, 1}, {Call::kSocket, 1}, {Call::kBind, 1},
                       {Call::kListen, 1},        {Call::kSocket, 2}, {Call::kBind, 2},
                       {Call::kFdSelect, 1}};

// The trace of a start-up whose step `failing` fails, through TaskBlock.
Lines failedStartup(const Variant &v, int failing) {
  // The length appears in both binds, #1 being the stream socket and #2 the datagram socket.
  std::string len = v.addrlen;
  Lines ok = {"fdOpenSession=0", std::string(v.streamSocket) + "=#1",   "bind(#1," + len + ")=0",
              "listen(#1,1)=0",  std::string(v.datagramSocket) + "=#2", "bind(#2," + len + ")=0"};
  // Each step fails as injected; the trace names the reason after the result.
  Lines bad = {"fdOpenSession=-1 injected",
               std::string(v.streamSocket) + "=-1 injected",
               "bind(#1," + len + ")=-1 injected",
               "listen(#1,1)=-1 injected",
               std::string(v.datagramSocket) + "=-1 injected",
               "bind(#2," + len + ")=-1 injected",
               "fdSelect({#1,#2},{},{},none)=-1 injected"};
  Lines t;
  // For failing = 3 (listen), t gets the first three ok entries, then "listen(#1,1)=-1 injected",
  // "fdClose(#1)=0", the fatal print and "TaskBlock".
  for (int i = 0; i < failing; ++i) t.push_back(ok[static_cast<size_t>(i)]);
  // The ready line is printed only after all six set-up steps have worked, so it shows only when
  // the first wait (step 6) fails.
  if (failing == 6) t.push_back(std::string("print:") + v.ready);
  t.push_back(bad[static_cast<size_t>(failing)]);
  // A task without a session fails at its first socket.
  if (failing == 0) t.push_back(std::string(v.streamSocket) + "=-1 no session");
  // The stream socket exists from step 2 (its bind) on and the datagram socket from step 5 (its
  // bind) on; a failed socket call leaves nothing to close.
  if (failing >= 2) t.push_back("fdClose(#1)=0");
  if (failing >= 5) t.push_back("fdClose(#2)=0");
  t.push_back(std::string("print:") + v.fatal);
  t.push_back("TaskBlock");
  return t;
}

// The bool picks the IPv6 task; the int is the index of the failing step in kSteps, 0 to 6.
class EchoStartup : public Echo, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(EchoStartup, FailureClosesWhatWasOpenedPrintsFatalAndBlocks) {
  const Variant &v = std::get<0>(GetParam()) ? kV6 : kV4;
  int failing = std::get<1>(GetParam());
  linuxport::failCall(kSteps[failing].call, kSteps[failing].nth);
  int id = port::startTask(v.name, v.entry, 0, 0);
  // Waits up to 3 s for the task to reach its TaskBlock after the fatal line.
  ASSERT_TRUE(linuxport::waitBlocked(id, 3000));
  EXPECT_EQ(linuxport::trace(), failedStartup(v, failing));
  Lines printed = {v.fatal};
  if (failing == 6) printed.insert(printed.begin(), v.ready);
  EXPECT_EQ(linuxport::debugLines(), printed);
  EXPECT_EQ(linuxport::openHandles(), 0);
  // No handle may be left open, and no call may be made on a handle the port counts as bad.
  EXPECT_EQ(linuxport::badHandleUses(), 0);
  // The block lasts until the port stops the task; then the task function returns.
  EXPECT_FALSE(linuxport::taskFinished(id));
  stopAndExpectClean();
}

std::string startupCaseName(const ::testing::TestParamInfo<std::tuple<bool, int>> &p) {
  static const char *const kNames[] = {"Session",     "StreamSocket", "StreamBind", "Listen",
                                       "DgramSocket", "DgramBind",    "FirstWait"};
  // For example (true, 3) is named "V6Listen".
  return std::string(std::get<0>(p.param) ? "V6" : "V4") + kNames[std::get<1>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryStep, EchoStartup,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, 7)),
                         startupCaseName);

class EchoBoth : public Echo, public ::testing::WithParamInterface<bool> {
 protected:
  // true selects the IPv6 task.
  const Variant &v() const { return GetParam() ? kV6 : kV4; }
};

std::string variantName(const ::testing::TestParamInfo<bool> &p) { return p.param ? "V6" : "V4"; }

INSTANTIATE_TEST_SUITE_P(Variants, EchoBoth, ::testing::Bool(), variantName);

TEST_P(EchoBoth, FailedWaitWithASessionClosesTheSessionToo) {
  int id = start(v());
  // After this echo the task holds #1 (listener), #2 (datagram socket) and #3 (the session).
  testnet::Fd c = echoed(v().version, "a");
  linuxport::failCall(Call::kFdSelect, 1);
  // The wait that fails may come before or after "b" is echoed, so up to one byte may still come
  // back.
  testnet::sendAll(c, "b", 1);
  ASSERT_TRUE(linuxport::waitBlocked(id, 3000));
  // The session is closed first, then the listener and the datagram socket, before the fatal line.
  EXPECT_TRUE(traceHasRun({"fdSelect({#1,#2,#3},{},{},15.000000)=-1 injected", "fdClose(#3)=0",
                           "fdClose(#1)=0", "fdClose(#2)=0", std::string("print:") + v().fatal,
                           "TaskBlock"}));
  char rest[4];
  size_t n = testnet::readUpTo(c, rest, sizeof rest, 2000);  // "b" if it was echoed first
  EXPECT_LE(n, 1u);
  // Either the peer closed the connection, or nothing came back at all.
  EXPECT_TRUE(testnet::closedByPeer(c, 2000) || n == 0);
  stopAndExpectClean();
}

TEST_P(EchoBoth, UdpEchoesEverySizeToItsSender) {
  start(v());
  testnet::Fd u = testnet::udpSocket(v().version);
  for (size_t size : {0, 1, 1468, 1472}) {
    std::string payload(size, '\0');
    // Byte i of a payload of `size` bytes is i*7+size, so each size has its own contents; e.g.
    // size 1 gives the single byte 1.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + size);
    // Seeded so that the empty payload's empty reply must really overwrite it to pass.
    std::string reply = "unchanged";
    ASSERT_TRUE(testnet::udpExchange(u, v().version, 7, payload, &reply, 2000)) << size;
    EXPECT_EQ(reply, payload) << size;
  }
  stopAndExpectClean();
}

TEST_P(EchoBoth, TcpEchoesALongStreamWhole) {
  start(v());
  testnet::Fd c = testnet::tcpConnect(v().version, 7, 2000);
  std::string data(300000, '\0');
  // A pattern with a period of 251 bytes, so a piece echoed out of place most likely differs from
  // what was sent.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  EXPECT_TRUE(testnet::echoThrough(c, data, 10000) == data);
  // Closing the client ends the session, and the task must close its handle #3.
  c.reset();
  EXPECT_TRUE(traceHas("fdClose(#3)=0"));  // session over
  stopAndExpectClean();
}

TEST_P(EchoBoth, SecondClientIsClosedWhileTheFirstIsServed) {
  start(v());
  testnet::Fd first = echoed(v().version, "one");
  testnet::Fd second = testnet::tcpConnect(v().version, 7, 2000);
  ASSERT_TRUE(second.valid());
  EXPECT_TRUE(testnet::closedByPeer(second, 2000));
  // The second connection is accepted as #4 and closed at once, while #3 stays with the first
  // client.
  EXPECT_TRUE(traceHasRun({"accept(#1)=#4", "fdClose(#4)=0"}));
  EXPECT_EQ(echoOnce(first, "two"), "two");
  stopAndExpectClean();
}

TEST_P(EchoBoth, ClientThatClosesLetsTheNextIn) {
  start(v());
  testnet::Fd first = echoed(v().version, "one");
  first.reset();
  // The IPv6 task reads its session with recv, the IPv4 task with recvnc.
  std::string recvCall = GetParam() ? "recv(#3)=0" : "recvnc(#3)=0";
  EXPECT_TRUE(traceHas("fdClose(#3)=0"));
  testnet::Fd next = echoed(v().version, "next");
  EXPECT_TRUE(
      traceHasRun({recvCall, "fdClose(#3)=0", "fdSelect({#1,#2},{},{},none)=1", "accept(#1)=#4"}));
  stopAndExpectClean();
}

TEST_P(EchoBoth, IdleSessionEndsAfterTheLimitAndTheNextClientGetsIn) {
  linuxport::setTimeScale(50);  // 15 s become 300 ms
  start(v());
  testnet::Fd first = echoed(v().version, "x");
  // The session's wait returns 0 once the scaled limit has passed, and the task then closes #3.
  EXPECT_TRUE(testnet::closedByPeer(first, 3000));
  testnet::Fd next = echoed(v().version, "y");
  EXPECT_TRUE(traceHasRun({"fdSelect({#1,#2,#3},{},{},15.000000)=0", "fdClose(#3)=0",
                           "fdSelect({#1,#2},{},{},none)=1", "accept(#1)=#4"}));
  stopAndExpectClean();
}

TEST_P(EchoBoth, DatagramsKeepAnIdleSessionAlive) {
  linuxport::setTimeScale(15);  // 15 s become 1 s
  start(v());
  testnet::Fd c = echoed(v().version, "x");
  testnet::Fd u = testnet::udpSocket(v().version);
  // Each datagram ends a wait before the 1 s scaled limit, and the next wait starts a fresh limit,
  // so the session outlives two limits with no TCP traffic.
  for (int i = 0; i < 25; ++i) {  // 2 s of datagrams, twice the limit
    std::string reply;
    ASSERT_TRUE(testnet::udpExchange(u, v().version, 7, "ping", &reply, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(75));
  }
  EXPECT_EQ(echoOnce(c, "still"), "still");
  stopAndExpectClean();
}

TEST_P(EchoBoth, EveryWaitGetsTheSameUnchangedLimitOnlyWithASession) {
  start(v());
  testnet::Fd c = testnet::tcpConnect(v().version, 7, 2000);
  testnet::Fd u = testnet::udpSocket(v().version);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(echoOnce(c, "abc"), "abc");
    std::string reply;
    ASSERT_TRUE(testnet::udpExchange(u, v().version, 7, "d", &reply, 2000));
  }
  c.reset();
  stopAndExpectClean();
  // The last wait of all fails when the task is stopped, with its reason.
  const std::regex withSession(R"(fdSelect\(\{#1,#2,#\d+\},\{\},\{\},15\.000000\)=(\d+|-1 .+))");
  const std::regex without(R"(fdSelect\(\{#1,#2\},\{\},\{\},none\)=(\d+|-1 .+))");
  int waits = 0;
  for (const std::string &e : linuxport::trace()) {
    if (e.rfind("fdSelect", 0) != 0) continue;
    ++waits;
    EXPECT_TRUE(std::regex_match(e, withSession) || std::regex_match(e, without)) << e;
  }
  // The accept, and each of the ten exchanges, need a wait that returns, so at least 11 waits are
  // traced.
  EXPECT_GE(waits, 11);
}

TEST_F(Echo, NoCopyBuffersAreReleasedAfterEveryEcho) {
  start(kV4);
  testnet::Fd c = testnet::tcpConnect(4, 7, 2000);
  testnet::Fd u = testnet::udpSocket(4);
  ASSERT_EQ(echoOnce(c, "abc"), "abc");
  std::string reply;
  ASSERT_TRUE(testnet::udpExchange(u, 4, 7, "", &reply, 2000));
  // The IPv4 task releases the no-copy buffer after the send; a zero-length datagram also gets one
  // to release.
  EXPECT_TRUE(traceHasRun({"recvnc(#3)=3", "send(#3,3)=3", "recvncfree"}));
  EXPECT_TRUE(traceHasRun({"recvncfrom(#2)=0", "sendto(#2,0)=0", "recvncfree"}));
  EXPECT_EQ(linuxport::outstandingBuffers(), 0);
  stopAndExpectClean();
}

TEST_F(Echo, V6EchoesLongWritesInPiecesOfAtMost1500) {
  start(kV6);
  testnet::Fd c = testnet::tcpConnect(6, 7, 2000);
  std::string data(4000, 'q');
  ASSERT_TRUE(testnet::sendAll(c, data.data(), data.size()));
  std::string back(data.size(), '\0');
  back.resize(testnet::readUpTo(c, back.data(), back.size(), 3000));
  EXPECT_EQ(back, data);
  long total = 0;
  // The sizes of all the session receives must sum to the 4000 bytes sent, each at most 1500.
  const std::regex piece(R"(recv\(#3\)=(\d+))");
  for (const std::string &e : linuxport::trace()) {
    std::smatch m;
    if (!std::regex_match(e, m, piece)) continue;
    long n = std::stol(m[1]);
    EXPECT_LE(n, 1500);
    total += n;
  }
  EXPECT_EQ(total, 4000);
  stopAndExpectClean();
}

TEST_F(Echo, FailedAcceptYieldsNoSession) {
  linuxport::failCall(Call::kAccept, 1);
  start(kV4);
  testnet::Fd c = testnet::tcpConnect(4, 7, 2000);
  // The connection stays queued, so the next pass accepts it.
  EXPECT_EQ(echoOnce(c, "late"), "late");
  // After the failed accept the task waits again on #1 and #2, which reports the queued
  // connection.
  EXPECT_TRUE(traceHasRun({"accept(#1)=-1 injected", "fdSelect({#1,#2},{},{},none)=1"}));
  stopAndExpectClean();
}

TEST_F(Echo, FailedReceiveEndsOnlyTheSession) {
  linuxport::failCall(Call::kRecvnc, 1);
  start(kV4);
  testnet::Fd first = testnet::tcpConnect(4, 7, 2000);
  testnet::sendAll(first, "a", 1);
  EXPECT_TRUE(testnet::closedByPeer(first, 2000));
  // Only the session ends; the listener and the datagram socket stay, so the next client is
  // served.
  EXPECT_TRUE(traceHasRun({"recvnc(#3)=-1 injected", "fdClose(#3)=0"}));
  testnet::Fd next = echoed(4, "b");
  stopAndExpectClean();
}

TEST_P(EchoBoth, FailedSendEndsTheSessionAndReleasesTheBuffer) {
  linuxport::failCall(Call::kSend, 1);
  start(v());
  testnet::Fd first = testnet::tcpConnect(v().version, 7, 2000);
  testnet::sendAll(first, "a", 1);
  EXPECT_TRUE(testnet::closedByPeer(first, 2000));
  // The IPv6 task receives with recv and so has no buffer to release; the IPv4 task releases its
  // recvnc buffer after closing the session.
  if (GetParam())
    EXPECT_TRUE(traceHasRun({"recv(#3)=1", "send(#3,1)=-1 injected", "fdClose(#3)=0"}));
  else
    EXPECT_TRUE(
        traceHasRun({"recvnc(#3)=1", "send(#3,1)=-1 injected", "fdClose(#3)=0", "recvncfree"}));
  testnet::Fd next = echoed(v().version, "b");
  stopAndExpectClean();
}

TEST_P(EchoBoth, FailedDatagramReceiveIsSkippedAndFailedSendIgnored) {
  // The IPv6 task reads datagrams with recvfrom, the IPv4 task with recvncfrom.
  linuxport::failCall(GetParam() ? Call::kRecvfrom : Call::kRecvncfrom, 1);
  start(v());
  testnet::Fd u = testnet::udpSocket(v().version);
  std::string reply;
  // The failed receive leaves the datagram queued; the next pass echoes it.
  ASSERT_TRUE(testnet::udpExchange(u, v().version, 7, "one", &reply, 2000));
  EXPECT_EQ(reply, "one");
  std::string recvCall = GetParam() ? "recvfrom(#2)" : "recvncfrom(#2)";
  EXPECT_TRUE(traceHasRun({recvCall + "=-1 injected", "fdSelect({#1,#2},{},{},none)=1"}));

  linuxport::failCall(Call::kSendto, 1);
  // With the send failing, no reply comes and the exchange gives up after 300 ms; the task keeps
  // serving and echoes the next datagram.
  EXPECT_FALSE(testnet::udpExchange(u, v().version, 7, "two", &reply, 300));
  ASSERT_TRUE(testnet::udpExchange(u, v().version, 7, "three", &reply, 2000));
  EXPECT_EQ(reply, "three");
  stopAndExpectClean();
}

}  // namespace
