// Tests of the data source and data sink tasks on the Linux port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "datasvc.h"
#include "linuxport/control.h"
#include "port/control.h"
#include "target_support.h"
#include "task_test.h"

namespace {

using linuxport::Call;
using tasktest::Lines;

// The source listens on 1000 and the sink on 1001.
constexpr uint16_t kSourcePort = 1000;
constexpr uint16_t kSinkPort = 1001;
// 16 MiB, 16777216 bytes: the largest request the source serves, as the limit case shows.
constexpr uint32_t kLimit = 16u << 20;

class DataTask : public tasktest::TaskTest {
 protected:
  void startSource() {
    port::startTask("datasource", datasource, 0, 0);
    // Startup is finished only once the ready line has been printed; the cases connect only after
    // that.
    ASSERT_TRUE(linuxport::waitDebugLine("Datasource Initialized\n", 3000));
  }
  void startSink() {
    port::startTask("datasink", datasink, 0, 0);
    ASSERT_TRUE(linuxport::waitDebugLine("Datasink Initialized\n", 3000));
  }
  // Starts the service on `servicePort` with its first `call` failing, and
  // checks that the client whose `trigger` meets the failure is closed; returns
  // the next client's connection.
  testnet::Fd failOneSession(Call call, uint16_t servicePort,
                             const std::function<bool(const testnet::Fd &)> &trigger) {
    // Only calls the task first makes inside a session fit here: send or recvnc. A call also made
    // at start-up, such as socket, would fail there instead.
    linuxport::failCall(call, 1);
    servicePort == kSinkPort ? startSink() : startSource();
    testnet::Fd first = testnet::tcpConnect(4, servicePort, 2000);
    EXPECT_TRUE(trigger(first));
    // The failed call ends the first client's session, so its connection is closed by the task.
    EXPECT_TRUE(testnet::closedByPeer(first, 2000));
    // A second connection accepted afterwards shows the task kept serving.
    return testnet::tcpConnect(4, servicePort, 2000);
  }
  void stopAndExpectClean() {
    TaskTest::stopAndExpectClean();
    // A client that went away never stopped a task: the only fatal lines are
    // those of the stop itself.
    Lines lines = linuxport::debugLines();
    // Each task prints one Initialized line, and the stop itself adds one Fatal line per task, so
    // the counts are equal. A Fatal line printed because a session failed would make them differ.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("Fatal") != l.npos; }),
              std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("Initialized") != l.npos; }));
  }
};

// Sends one request for `count` bytes, in the client's own byte order.
bool request(const testnet::Fd &c, uint32_t count) {
  char req[4];
  // Copied in host byte order, with no conversion.
  std::memcpy(req, &count, 4);
  return testnet::sendAll(c, req, 4);
}

// Reads `count` bytes and checks that exactly that many came, in the source's
// pattern (byte k is k mod 256).
void expectBlock(const testnet::Fd &c, size_t count) {
  std::string block(count, '\0');
  size_t got = testnet::readUpTo(c, block.data(), count, 20000);
  EXPECT_EQ(got, count);
  bool patternOk = true;
  // The pattern restarts at 0 for each block, so byte 300 of a block should be 44.
  for (size_t k = 0; k < got; ++k)
    if (static_cast<uint8_t>(block[k]) != static_cast<uint8_t>(k)) patternOk = false;
  EXPECT_TRUE(patternOk) << count;
}

// Asks for `count` bytes and expects the block.
void expectAnswer(const testnet::Fd &c, uint32_t count) {
  ASSERT_TRUE(request(c, count)) << count;
  expectBlock(c, count);
}

// ---- start-up

struct Step {
  Call call;
  // Which occurrence of that call is made to fail, 1 being the first.
  int nth;
};
// Listed in the order the start-up makes them; the index is also how many lines of the ok list
// come before the failure.
const Step kSteps[] = {{Call::kFdOpenSession, 1},
                       {Call::kSocket, 1},
                       {Call::kBind, 1},
                       {Call::kListen, 1},
                       {Call::kFdSelect, 1}};

// The parameters are whether the task is the sink, and the index of the failing step in kSteps.
class DataStartup : public DataTask, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(DataStartup, FailureClosesWhatWasOpenedPrintsFatalAndBlocks) {
  bool sink = std::get<0>(GetParam());
  int failing = std::get<1>(GetParam());
  std::string name = sink ? "Datasink" : "Datasource";
  std::string sock = sink ? "socket(2,4,6)" : "socket(2,1,6)";
  std::string sock6 = sink ? "socket(10,4,6)" : "socket(10,1,6)";
  linuxport::failCall(kSteps[failing].call, kSteps[failing].nth);
  int id = port::startTask(name.c_str(), sink ? datasink : datasource, 0, 0);
  // A failed start-up ends in TaskBlock rather than returning, so the test waits for the task to
  // block.
  ASSERT_TRUE(linuxport::waitBlocked(id, 3000));

  // The IPv4 listener, then the IPv6 one, then the ready line and the wait.
  Lines ok = {
      "fdOpenSession=0", sock + "=#1",    "bind(#1,16)=0",  "listen(#1,1)=0",
      sock6 + "=#2",     "bind(#2,28)=0", "listen(#2,1)=0", "print:" + name + " Initialized\n"};
  Lines bad = {"fdOpenSession=-1 injected", sock + "=-1 injected", "bind(#1,16)=-1 injected",
               "listen(#1,1)=-1 injected", "fdSelect({#1,#2},{},{},none)=-1 injected"};
  // For steps 0 to 3 the first `failing` ok lines come before the failure, e.g. bind (2) follows
  // only the session and socket lines; the wait (4) comes after all eight.
  Lines expected(ok.begin(), failing == 4 ? ok.end() : ok.begin() + failing);
  expected.push_back(bad[static_cast<size_t>(failing)]);
  // Without a session the task still tries the socket call, which fails too.
  if (failing == 0) expected.push_back(sock + "=-1 no session");
  // From bind on, socket #1 exists and is closed; only the failed wait also has #2 to close.
  if (failing >= 2) expected.push_back("fdClose(#1)=0");
  if (failing == 4) expected.push_back("fdClose(#2)=0");
  expected.push_back("print:" + name + " Fatal Error\n");
  expected.push_back("TaskBlock");
  EXPECT_EQ(linuxport::trace(), expected);
  EXPECT_EQ(linuxport::openHandles(), 0);
  EXPECT_EQ(linuxport::badHandleUses(), 0);
}

std::string startupCaseName(const ::testing::TestParamInfo<std::tuple<bool, int>> &p) {
  static const char *const kNames[] = {"Session", "Socket", "Bind", "Listen", "FirstWait"};
  return std::string(std::get<0>(p.param) ? "Sink" : "Source") + kNames[std::get<1>(p.param)];
}

// Both tasks times the five steps: ten cases.
INSTANTIATE_TEST_SUITE_P(EveryStep, DataStartup,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, 5)),
                         startupCaseName);

// ---- data source

TEST_F(DataTask, SourceAnswersEachRequestWithExactlyThatManyBytes) {
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  for (uint32_t count : {46720u, 1u, 100000u, 46720u}) {
    expectAnswer(c, count);
    // A 100 quiet spell shows no bytes beyond the count were sent.
    EXPECT_TRUE(testnet::silentFor(c, 100)) << "more than " << count << " bytes";
  }
  stopAndExpectClean();
}

TEST_F(DataTask, SourceCollectsARequestSplitAcrossWrites) {
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  uint32_t count = 3000;
  char req[4];
  std::memcpy(req, &count, 4);
  for (int i = 0; i < 4; ++i) {
    // Silence before each byte shows nothing is answered until all four bytes of the request have
    // arrived.
    EXPECT_TRUE(testnet::silentFor(c, 30));
    ASSERT_TRUE(testnet::sendAll(c, req + i, 1));
  }
  expectBlock(c, count);
  EXPECT_TRUE(testnet::silentFor(c, 100));
  stopAndExpectClean();
}

TEST_F(DataTask, SourceAnswersRequestsThatArriveTogetherInTurn) {
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  // Sent in one write: 0 adds nothing, so 30 bytes arrive, the 10-byte block and then the 20-byte
  // one, each starting its pattern at 0.
  uint32_t counts[3] = {10, 0, 20};
  ASSERT_TRUE(testnet::sendAll(c, counts, sizeof counts));
  char got[30];
  ASSERT_EQ(testnet::readUpTo(c, got, sizeof got, 3000), 30u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(got[k], k);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(got[10 + k], k);
  EXPECT_TRUE(testnet::silentFor(c, 100));
  stopAndExpectClean();
}

TEST_F(DataTask, SourceSendsNothingForZeroAndKeepsTheConnection) {
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  ASSERT_TRUE(request(c, 0));
  EXPECT_TRUE(testnet::silentFor(c, 300));
  expectAnswer(c, 5);
  stopAndExpectClean();
}

TEST_F(DataTask, SourceServesTheLimitAndClosesOnAnythingAbove) {
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  expectAnswer(c, kLimit);
  for (uint32_t absurd : {kLimit + 1, 0xFFFFFFFFu}) {
    ASSERT_TRUE(request(c, absurd));
    EXPECT_TRUE(testnet::closedByPeer(c, 2000)) << absurd;
    // Each absurd request costs the connection, so the case reconnects before the next one.
    c = testnet::tcpConnect(4, kSourcePort, 2000);
  }
  // The task goes on serving.
  expectAnswer(c, 7);
  stopAndExpectClean();
}

TEST_F(DataTask, SourceOutlivesAClientThatLeavesMidBlock) {
  startSource();
  for (int round = 0; round < 3; ++round) {
    testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
    ASSERT_TRUE(request(c, kLimit));
    char some[1000];
    ASSERT_EQ(testnet::readUpTo(c, some, sizeof some, 3000), sizeof some);
    // The client's close then sends a reset, so the task's send fails mid-block.
    testnet::setResetOnClose(c);
    c.reset();
    // The two listeners hold #1 and #2 and each new client gets a fresh number, so round 0's
    // client is #3 and round 2's is #5.
    ASSERT_TRUE(traceHas("fdClose(#" + std::to_string(round + 3) + ")=0"));
  }
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  expectAnswer(c, 46720);
  stopAndExpectClean();
}

TEST_F(DataTask, SourceServesOneClientAtATime) {
  startSource();
  testnet::Fd first = testnet::tcpConnect(4, kSourcePort, 2000);
  expectAnswer(first, 1);
  testnet::Fd second = testnet::tcpConnect(4, kSourcePort, 2000);
  // A second client arriving during a session is closed at once, while the first session goes on.
  EXPECT_TRUE(testnet::closedByPeer(second, 2000));
  expectAnswer(first, 2);
  first.reset();
  EXPECT_TRUE(traceHas("fdClose(#3)=0"));
  testnet::Fd third = testnet::tcpConnect(4, kSourcePort, 2000);
  expectAnswer(third, 3);
  stopAndExpectClean();
}

TEST_F(DataTask, SourceClosesAnIdleClientAfterTheLimit) {
  // Time is scaled by 100, so the 15-second idle limit in the trace below ends well within the
  // 3000 wait.
  linuxport::setTimeScale(100);
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  EXPECT_TRUE(testnet::closedByPeer(c, 3000));
  // The wait over both listeners and client #3 ran its 15 seconds and returned 0.
  EXPECT_TRUE(traceHas("fdSelect({#1,#2,#3},{},{},15.000000)=0"));
  stopAndExpectClean();
}

TEST_F(DataTask, SourceSendFailureEndsOnlyTheSession) {
  testnet::Fd next =
      failOneSession(Call::kSend, kSourcePort, [](const testnet::Fd &c) { return request(c, 10); });
  expectAnswer(next, 10);
  stopAndExpectClean();
}

// ---- data sink

// The bytes the sink received on session #n, from the trace.
long sunk(int session) {
  // Matches whole trace entries like recvnc(#3)=3 and sums the counts; a session's last entry, =0,
  // adds nothing.
  const std::regex rx("recvnc\\(#" + std::to_string(session) + "\\)=(\\d+)");
  long total = 0;
  for (const std::string &e : linuxport::trace()) {
    std::smatch m;
    if (std::regex_match(e, m, rx)) total += std::stol(m[1]);
  }
  return total;
}

TEST_F(DataTask, SinkReadsAndDiscardsAWholeStream) {
  startSink();
  testnet::Fd c = testnet::tcpConnect(4, kSinkPort, 2000);
  std::string block(8192, 'z');
  // 4096 × 8192 is 33554432 bytes.
  const int blocks = 4096;  // 32 MiB, far more than the socket buffers hold
  for (int i = 0; i < blocks; ++i) ASSERT_TRUE(testnet::sendAll(c, block.data(), block.size()));
  c.reset();
  // A recvnc count of 0 marks the end of the stream; the 10000 allows for draining 32 MiB.
  ASSERT_TRUE(traceHas("recvnc(#3)=0", 10000));
  EXPECT_EQ(sunk(3), long{blocks} * 8192);
  // Every no-copy buffer the sink took has been given back.
  EXPECT_EQ(linuxport::outstandingBuffers(), 0);
  stopAndExpectClean();
}

TEST_F(DataTask, SinkServesOneClientAtATimeAndOutlivesThem) {
  startSink();
  testnet::Fd first = testnet::tcpConnect(4, kSinkPort, 2000);
  ASSERT_TRUE(testnet::sendAll(first, "abc", 3));
  ASSERT_TRUE(traceHas("recvnc(#3)=3"));
  testnet::Fd second = testnet::tcpConnect(4, kSinkPort, 2000);
  EXPECT_TRUE(testnet::closedByPeer(second, 2000));
  testnet::setResetOnClose(first);
  first.reset();
  ASSERT_TRUE(traceHas("fdClose(#3)=0"));
  testnet::Fd third = testnet::tcpConnect(4, kSinkPort, 2000);
  ASSERT_TRUE(testnet::sendAll(third, "defg", 4));
  // The refused second client took #4, so the third is #5.
  EXPECT_TRUE(traceHas("recvnc(#5)=4"));
  stopAndExpectClean();
}

TEST_F(DataTask, SinkReceiveFailureEndsOnlyTheSession) {
  testnet::Fd next = failOneSession(
      Call::kRecvnc, kSinkPort, [](const testnet::Fd &c) { return testnet::sendAll(c, "a", 1); });
  ASSERT_TRUE(testnet::sendAll(next, "bc", 2));
  // The failing session was #3, so the next one is #4.
  EXPECT_TRUE(traceHas("recvnc(#4)=2"));
  stopAndExpectClean();
}

TEST_F(DataTask, WithoutAnIPv6ListenerTheServicesServeIPv4) {
  linuxport::failCall(Call::kSocket, 2);  // the IPv6 listener's socket
  startSource();
  testnet::Fd c = testnet::tcpConnect(4, kSourcePort, 2000);
  expectAnswer(c, 5);
  EXPECT_TRUE(traceHas("socket(10,1,6)=-1 injected"));
  // With no IPv6 listener the client is #2, so this is a wait over the one listener and the
  // client, answered by the request.
  EXPECT_TRUE(traceHas("fdSelect({#1,#2},{},{},15.000000)=1"));
  stopAndExpectClean();
}

}  // namespace
