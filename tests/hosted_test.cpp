// Tests of the Linux port's own promises: sessions, handles, address records,
// the handle-set wait, the no-copy pool, failure injection and stopping tasks.
// Runs in a private network namespace (loopback only).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "linuxport/control.h"
#include "port/control.h"
#include "stack/stack.h"
#include "target_support.h"

namespace {

using namespace stk;

// Runs `body` on a thread of its own, which the port sees as a fresh task.
void inTask(const std::function<void()> &body) {
  // The join makes the caller wait until the body has finished, so its expectations are done
  // before the test goes on. Each call starts a new thread, which begins with no session of its
  // own.
  std::thread t(body);
  t.join();
}

sockaddr_in loopback4(uint16_t port) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr[0] = 127;
  sin.sin_addr[3] = 1;
  return sin;
}

// Zeroing leaves the address as ::, and setting its last byte to 1 makes it ::1. Flow info and
// scope id stay 0.
sockaddr_in6 loopback6(uint16_t port) {
  sockaddr_in6 sin6;
  std::memset(&sin6, 0, sizeof sin6);  // the length byte stays 0, as the v6 task leaves it
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  sin6.sin6_addr[15] = 1;
  return sin6;
}

// SetUp and the final reset give every test fresh port state. stopTasks comes before the counts so
// that a task still blocked, like waitingTask, gets to close its socket. Any handle or buffer a
// test leaves behind then fails the test.
class HostedPort : public ::testing::Test {
 protected:
  void SetUp() override { linuxport::reset(); }
  void TearDown() override {
    linuxport::stopTasks();
    EXPECT_EQ(linuxport::openHandles(), 0);
    EXPECT_EQ(linuxport::outstandingBuffers(), 0);
    linuxport::reset();
  }
};

// The same call is made before and after fdOpenSession. It fails without a session and succeeds
// with one, so the session alone decides.
TEST_F(HostedPort, SocketCallsNeedTheTasksSession) {
  inTask([] {
    EXPECT_EQ(stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
    EXPECT_EQ(fdOpenSession(TaskSelf()), 0);
    SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(fdClose(s), 0);
  });
  // A session belongs to its task: another thread has none.
  inTask([] { EXPECT_EQ(stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET); });
}

// A bad family, a bad type, and a protocol that does not fit the type are each refused. The open
// count stays 0, so a refused call never keeps a slot.
TEST_F(HostedPort, UnknownFamiliesTypesAndProtocolsFail) {
  inTask([] {
    fdOpenSession(TaskSelf());
    EXPECT_EQ(stk::socket(3, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(stk::socket(AF_INET, 3, 0), INVALID_SOCKET);
    EXPECT_EQ(stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(stk::socket(AF_INET6, SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
    EXPECT_EQ(linuxport::openHandles(), 0);
  });
}

// b may take a's freed slot but must get a different handle value, so the stale a is still
// recognised. The three bad uses are bind(a), the second fdClose(a) and fdClose(12345). None of
// them disturbs b.
TEST_F(HostedPort, ClosedHandlesStayDeadWhenTheirSlotIsReused) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(a, INVALID_SOCKET);
    EXPECT_GT(a, 0);
    EXPECT_EQ(fdClose(a), 0);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(b, INVALID_SOCKET);
    EXPECT_NE(a, b);
    sockaddr_in sin = loopback4(5001);
    EXPECT_EQ(stk::bind(a, reinterpret_cast<sockaddr *>(&sin), sizeof sin), -1);
    EXPECT_EQ(fdClose(a), -1);
    EXPECT_EQ(fdClose(12345), -1);
    EXPECT_EQ(linuxport::badHandleUses(), 3);
    EXPECT_EQ(stk::bind(b, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(linuxport::openHandles(), 1);
    EXPECT_EQ(fdClose(b), 0);
  });
}

TEST_F(HostedPort, AddressRecordsTranslateBothWaysIPv4) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sin = loopback4(5001);
    // A record of the wrong family, or one too short, is refused.
    sockaddr_in6 sin6 = loopback6(5001);
    EXPECT_EQ(stk::bind(s, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6), -1);
    // A length of 8 is less than the 16-byte IPv4 record, so the bind is refused even though the
    // family is right.
    EXPECT_EQ(stk::bind(s, reinterpret_cast<sockaddr *>(&sin), 8), -1);
    ASSERT_EQ(stk::bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);

    testnet::Fd client = testnet::udpSocket(4);
    uint16_t clientPort = testnet::localPort(client);
    // The peer runs on its own thread because recvfrom below blocks this one until the ping
    // arrives; the peer then waits for the pong with a limit of 2000.
    std::thread peer([&client] {
      std::string reply;
      EXPECT_TRUE(testnet::udpExchange(client, 4, 5001, "ping", &reply, 2000));
      EXPECT_EQ(reply, "pong");
    });
    char buf[16];
    sockaddr_in from;
    // Filling the record with 0xEE first means every field the port leaves unwritten would show up
    // in the checks below, including sin_len and sin_zero.
    std::memset(&from, 0xEE, sizeof from);
    int len = sizeof from;
    ASSERT_EQ(stk::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 4);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(from.sin_len, 16);
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_port, htons(clientPort));
    const uint8_t lo[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(from.sin_addr, lo, 4), 0);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(from.sin_zero, zero, 8), 0);
    // The reply goes to the very record recvfrom filled in, so the port must accept its own output
    // as input.
    EXPECT_EQ(stk::sendto(s, const_cast<char *>("pong"), 4, 0, reinterpret_cast<sockaddr *>(&from),
                          sizeof from),
              4);
    peer.join();
    fdClose(s);
  });
}

TEST_F(HostedPort, AddressRecordsTranslateBothWaysIPv6WithLengthByteZero) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET s = stk::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 sin6 = loopback6(5002);
    // 16 bytes is the IPv4 record size, too short for the IPv6 one; the full record is 28 bytes,
    // as the len check below confirms.
    EXPECT_EQ(stk::bind(s, reinterpret_cast<sockaddr *>(&sin6), 16), -1);  // too short
    ASSERT_EQ(stk::bind(s, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6), 0);

    testnet::Fd client = testnet::udpSocket(6);
    uint16_t clientPort = testnet::localPort(client);
    std::thread peer([&client] {
      std::string reply;
      EXPECT_TRUE(testnet::udpExchange(client, 6, 5002, "ping6", &reply, 2000));
      EXPECT_EQ(reply, "pong6");
    });
    char buf[16];
    sockaddr_in6 from;
    std::memset(&from, 0xEE, sizeof from);
    int len = sizeof from;
    ASSERT_EQ(stk::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 5);
    EXPECT_EQ(len, 28);
    EXPECT_EQ(from.sin6_family, AF_INET6);
    EXPECT_EQ(from.sin6_port, htons(clientPort));
    EXPECT_EQ(from.sin6_flowinfo, 0u);
    EXPECT_EQ(from.sin6_scope_id, 0u);
    const uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(from.sin6_addr, lo, 16), 0);
    // recvfrom may have set the length byte, so it is cleared here. The send then checks that a
    // zero length byte is still accepted.
    from.sin6_len = 0;  // the port must not insist on the length byte
    EXPECT_EQ(stk::sendto(s, const_cast<char *>("pong6"), 5, 0, reinterpret_cast<sockaddr *>(&from),
                          sizeof from),
              5);
    peer.join();
    fdClose(s);
  });
}

// Both sockets bind the wildcard address on port 5003. The second bind succeeding shows the IPv6
// socket does not also claim the port for IPv4.
TEST_F(HostedPort, IPv4AndIPv6ShareAPortNumber) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET s6 = stk::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    SOCKET s4 = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 any6 = loopback6(5003);
    std::memset(any6.sin6_addr, 0, 16);
    sockaddr_in any4 = loopback4(5003);
    std::memset(any4.sin_addr, 0, 4);
    EXPECT_EQ(stk::bind(s6, reinterpret_cast<sockaddr *>(&any6), sizeof any6), 0);
    EXPECT_EQ(stk::bind(s4, reinterpret_cast<sockaddr *>(&any4), sizeof any4), 0);
    fdClose(s6);
    fdClose(s4);
  });
}

TEST_F(HostedPort, SelectKeepsOnlyReadyHandlesAndNeverWritesTheLimit) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5004), sb = loopback4(5005);
    ASSERT_EQ(stk::bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(stk::bind(b, reinterpret_cast<sockaddr *>(&sb), sizeof sb), 0);
    FDSET r, w, x;
    // The limit is 0.2 s; the checks after each wait confirm that fdSelect leaves the record
    // unchanged.
    stk::timeval limit{0, 200000};

    // Time-out: 0, every set emptied, the record as it was.
    fdsetClear(&r);
    fdsetAdd(&r, a);
    fdsetAdd(&r, b);
    // A datagram socket is always writable: wait on reads and exceptions only.
    fdsetClear(&w);
    fdsetClear(&x);
    fdsetAdd(&x, b);
    // Nothing is sent, so the wait times out, returns 0, and empties the read and exception sets.
    EXPECT_EQ(fdSelect(4, &r, &w, &x, &limit), 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(x.count, 0u);
    EXPECT_EQ(limit.tv_sec, 0);
    EXPECT_EQ(limit.tv_usec, 200000);

    // One datagram for b: only b is left in the read set.
    testnet::Fd client = testnet::udpSocket(4);
    std::string ignored;
    // Sends one datagram to port 5005, where b is bound, so only b becomes readable.
    testnet::udpExchange(client, 4, 5005, "x", &ignored, 0);
    fdsetClear(&r);
    fdsetAdd(&r, a);
    fdsetAdd(&r, b);
    fdsetClear(&w);
    fdsetAdd(&w, a);
    fdsetClear(&x);
    limit = stk::timeval{2, 0};
    // The result counts ready entries across all sets: b readable plus a writable gives 2. Each
    // surviving handle is moved to the front of its set.
    EXPECT_EQ(fdSelect(4, &r, &w, &x, &limit), 2);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.fd[0], b);
    EXPECT_TRUE(fdsetTestEntry(&r, b));
    EXPECT_FALSE(fdsetTestEntry(&r, a));
    ASSERT_EQ(w.count, 1u);
    EXPECT_EQ(w.fd[0], a);
    EXPECT_EQ(limit.tv_sec, 2);
    EXPECT_EQ(limit.tv_usec, 0);

    // A closed handle in a set fails the wait.
    fdClose(a);
    fdsetClear(&r);
    fdsetAdd(&r, a);
    fdsetClear(&w);
    fdsetClear(&x);
    // a is closed but still listed, so the whole wait fails rather than skipping that entry.
    EXPECT_LT(fdSelect(4, &r, &w, &x, &limit), 0);
    fdClose(b);
  });
}

TEST_F(HostedPort, SelectWithoutLimitWaitsForTraffic) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5006);
    ASSERT_EQ(stk::bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    auto start = std::chrono::steady_clock::now();
    // The peer sends only after 300 ms. The check below allows 250 ms, leaving slack for clock
    // granularity while still showing that the wait did block.
    std::thread peer([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      testnet::Fd client = testnet::udpSocket(4);
      std::string ignored;
      testnet::udpExchange(client, 4, 5006, "late", &ignored, 0);
    });
    FDSET r, w, x;
    fdsetClear(&r);
    fdsetAdd(&r, a);
    fdsetClear(&w);
    fdsetClear(&x);
    EXPECT_EQ(fdSelect(4, &r, &w, &x, nullptr), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    peer.join();
    fdClose(a);
  });
}

TEST_F(HostedPort, NoCopyPoolLendsAndCountsBuffers) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5007);
    ASSERT_EQ(stk::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    testnet::Fd client = testnet::udpSocket(4);
    std::string ignored;
    // Twenty empty datagrams are queued, more than the pool holds, so the seventeenth receive
    // below still finds data and can only fail for want of a buffer.
    for (int i = 0; i < 20; ++i) testnet::udpExchange(client, 4, 5007, "", &ignored, 0);

    // Sixteen buffers, then the pool is dry; the datagram waits for a buffer.
    HANDLE held[16];
    for (int i = 0; i < 16; ++i) {
      void *data;
      sockaddr_in from;
      int len = sizeof from;
      ASSERT_EQ(recvncfrom(s, &data, 0, reinterpret_cast<sockaddr *>(&from), &len, &held[i]), 0)
          << i;
    }
    EXPECT_EQ(linuxport::outstandingBuffers(), 16);
    void *data;
    HANDLE h;
    sockaddr_in from;
    int len = sizeof from;
    // A datagram is waiting, but all 16 buffers are lent, so this receive returns -1.
    EXPECT_EQ(recvncfrom(s, &data, 0, reinterpret_cast<sockaddr *>(&from), &len, &h), -1);

    recvncfree(held[3]);
    EXPECT_EQ(linuxport::outstandingBuffers(), 15);
    // Freeing the same handle twice, and freeing null, each count as a bad free without changing
    // the number lent out (15).
    recvncfree(held[3]);  // twice
    EXPECT_EQ(linuxport::badBufferFrees(), 1);
    recvncfree(nullptr);
    EXPECT_EQ(linuxport::badBufferFrees(), 2);
    EXPECT_EQ(linuxport::outstandingBuffers(), 15);

    // The freed buffer is lent again under a new handle; the old one stays dead.
    HANDLE again;
    // The buffer freed from held[3] is lent again under a new handle. Freeing the old held[3] then
    // counts as the third bad free, and freeing the new one works.
    ASSERT_EQ(recvncfrom(s, &data, 0, reinterpret_cast<sockaddr *>(&from), &len, &again), 0);
    EXPECT_NE(again, held[3]);
    recvncfree(held[3]);
    EXPECT_EQ(linuxport::badBufferFrees(), 3);
    recvncfree(again);
    for (int i = 0; i < 16; ++i)
      if (i != 3) recvncfree(held[i]);
    EXPECT_EQ(linuxport::outstandingBuffers(), 0);
    EXPECT_EQ(linuxport::badBufferFrees(), 3);
    fdClose(s);
  });
}

TEST_F(HostedPort, NoCopyStreamReceiveNeedsANoCopySocket) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET plain = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The two listeners differ only in type, so the recvnc results below show that the socket type
    // alone decides whether a no-copy receive is allowed.
    SOCKET nc = stk::socket(AF_INET, SOCK_STREAMNC, IPPROTO_TCP);
    sockaddr_in sp = loopback4(5008), sn = loopback4(5009);
    ASSERT_EQ(stk::bind(plain, reinterpret_cast<sockaddr *>(&sp), sizeof sp), 0);
    ASSERT_EQ(stk::bind(nc, reinterpret_cast<sockaddr *>(&sn), sizeof sn), 0);
    ASSERT_EQ(stk::listen(plain, 1), 0);
    ASSERT_EQ(stk::listen(nc, 1), 0);
    testnet::Fd c1 = testnet::tcpConnect(4, 5008, 2000);
    testnet::Fd c2 = testnet::tcpConnect(4, 5009, 2000);
    ASSERT_TRUE(testnet::sendAll(c1, "abc", 3));
    ASSERT_TRUE(testnet::sendAll(c2, "abc", 3));
    sockaddr_in peer;
    int len = sizeof peer;
    SOCKET a1 = stk::accept(plain, reinterpret_cast<sockaddr *>(&peer), &len);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer.sin_family, AF_INET);
    // len still holds 16 from the first accept, which is the full record size, so it can be reused
    // here.
    SOCKET a2 = stk::accept(nc, reinterpret_cast<sockaddr *>(&peer), &len);
    ASSERT_NE(a1, INVALID_SOCKET);
    ASSERT_NE(a2, INVALID_SOCKET);
    void *data;
    HANDLE h;
    // On a plain stream socket recvnc fails with -1. The no-copy one returns the 3 bytes sent, and
    // its buffer must be freed for TearDown's count to reach 0.
    EXPECT_EQ(recvnc(a1, &data, 0, &h), -1);
    ASSERT_EQ(recvnc(a2, &data, 0, &h), 3);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    recvncfree(h);
    // A listener with no pending connection fails the accept instead of hanging.
    EXPECT_EQ(stk::accept(nc, reinterpret_cast<sockaddr *>(&peer), &len), INVALID_SOCKET);
    for (SOCKET s : {plain, nc, a1, a2}) EXPECT_EQ(fdClose(s), 0);
  });
}

TEST_F(HostedPort, SendToAVanishedPeerFailsWithoutKillingTheProcess) {
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET l = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa = loopback4(5010);
    ASSERT_EQ(stk::bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(stk::listen(l, 1), 0);
    testnet::Fd c = testnet::tcpConnect(4, 5010, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SOCKET a = stk::accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    // Setting reset-on-close makes the client's close send a reset, so later sends on a see a
    // vanished peer rather than a clean end.
    testnet::setResetOnClose(c);
    c.reset();
    static char block[65536];
    int result = 0;
    // Sending up to 50 blocks of 64 KiB fills any buffering, so a send eventually fails. Reaching
    // the checks after the loop shows the failure came back as -1 and did not end the process.
    for (int i = 0; i < 50 && result >= 0; ++i) result = stk::send(a, block, sizeof block, 0);
    EXPECT_EQ(result, -1);
    fdClose(a);
    fdClose(l);
  });
}

TEST_F(HostedPort, InjectedFailureHitsExactlyTheNthCall) {
  // Tracing is on before the task starts, so fdOpenSession is recorded too. failCall(kBind, 2)
  // fails only the second bind, so b's first bind fails and its retry works.
  linuxport::setTracing(true);
  linuxport::failCall(linuxport::Call::kBind, 2);
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5011), sb = loopback4(5012);
    EXPECT_EQ(stk::bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(stk::bind(b, reinterpret_cast<sockaddr *>(&sb), sizeof sb), -1);
    EXPECT_EQ(stk::bind(b, reinterpret_cast<sockaddr *>(&sb), sizeof sb), 0);
    fdClose(a);
    fdClose(b);
  });
  // Handles appear in the trace as #1 and #2 in the order they were opened, so the expected lines
  // do not depend on the handle values.
  std::vector<std::string> expected = {
      "fdOpenSession=0",         "socket(2,2,17)=#1", "socket(2,2,17)=#2", "bind(#1,16)=0",
      "bind(#2,16)=-1 injected", "bind(#2,16)=0",     "fdClose(#1)=0",     "fdClose(#2)=0"};
  EXPECT_EQ(linuxport::trace(), expected);
}

TEST_F(HostedPort, TraceNamesWhyACallFailed) {
  linuxport::setTracing(true);
  inTask([] { stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); });
  inTask([] {
    fdOpenSession(TaskSelf());
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = loopback4(5013);
    stk::bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    stk::bind(b, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    stk::listen(b, 1);
    fdClose(a);
    fdClose(a);
    fdClose(b);
  });
  // The ten entries are: one refused socket call from the first task, then nine calls from the
  // second. Entry 5 is b binding the address a already holds. Entry 6 is listen on a datagram
  // socket. Entry 8 is the second close of a.
  std::vector<std::string> t = linuxport::trace();
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t[0], "socket(2,2,17)=-1 no session");
  EXPECT_EQ(t[5], "bind(#2,16)=-1 address in use");
  EXPECT_EQ(t[6], "listen(#2,1)=-1 wrong socket type");
  // A dead handle is shown as "?" followed by text that is not checked; only the prefix and the
  // failure reason are fixed.
  EXPECT_EQ(t[8].substr(0, 9), "fdClose(?");
  EXPECT_EQ(t[8].substr(t[8].size() - 15), ")=-1 bad handle");
}

TEST_F(HostedPort, WithoutIPv6OnlyIPv4SocketsOpen) {
  // With IPv6 marked unavailable, only the IPv4 socket opens; the IPv6 request is refused even
  // with a session.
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
// The socket is never bound and nothing is sent to it, so the wait can only end through a stop.
// The debug line and TaskBlock show whether the task runs on after the wait returns.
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

TEST_F(HostedPort, StoppingFailsPendingWaitsAndEndsBlocks) {
  // The result is reset to 1 because -1 is what marks a wait ended by the stop.
  gWaitResult = 1;
  int id = port::startTask("waiter", waitingTask, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(linuxport::waitBlocked(id, 0));
  auto start = std::chrono::steady_clock::now();
  // The stop must return within 2 s even though the waiter has no limit. After it, the wait has
  // returned -1 and the task has printed its line, so the code after the wait ran.
  linuxport::stopTasks();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(gWaitResult.load(), -1);
  EXPECT_EQ(linuxport::debugLines(), std::vector<std::string>{"waiter done\n"});

  // The port serves again after a stop.
  gWaitResult = 1;
  // A second task after a stop still waits as before: after 100 ms the result is still 1, and only
  // the next stop turns it to -1.
  id = port::startTask("waiter", waitingTask, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gWaitResult.load(), 1);
  linuxport::stopTasks();
  EXPECT_EQ(gWaitResult.load(), -1);
}

}  // namespace
