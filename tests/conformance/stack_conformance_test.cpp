// The promises of "stack/stack.h" that every port keeps: sessions, handles,
// address records, the handle-set wait and no-copy buffers. The same cases run
// against each port, linked with that port's fixture (port.h); where a port
// differs on purpose, the fixture's figures say so. The peers are Linux sockets
// on the far side of the port (target_support.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

#include "port.h"
#include "port/control.h"
#include "stack/stack.h"
#include "stack_records.h"
#include "target_support.h"

namespace {

using namespace stk;

// What the tasks hold now, and the misuse counted so far (read as differences):
// the port's own counters, the same figures its counters line shows.
int openHandles() { return port::counters().socketsOpen; }
int outstandingBuffers() { return port::counters().buffersLent; }
int badBufferFrees() { return port::counters().badBufferFrees; }
int badHandleUses() { return port::counters().badHandleUses; }
using conformance::inTask;
using conformance::port;

using stacktest::record;

// The port's own IPv4 address and `port`.
sockaddr_in self4(uint16_t portNumber) {
  return stacktest::record4(port().self.address4, portNumber);
}

sockaddr_in6 self6(uint16_t portNumber) {
  sockaddr_in6 sin6;
  std::memset(&sin6, 0, sizeof sin6);  // the length byte stays 0, as the v6 task leaves it
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(portNumber);
  std::memcpy(sin6.sin6_addr, port().self.address6, 16);
  return sin6;
}

// A datagram socket of the task, bound to the port's own IPv4 address; one that
// cannot bind is left open, for the count after the case to show.
SOCKET boundDatagram(uint16_t portNumber) {
  SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in sin = self4(portNumber);
  return stk::bind(s, record(&sin), sizeof sin) == 0 ? s : INVALID_SOCKET;
}

// A datagram from the Linux peer to the port's `portNumber`, not waiting for an answer.
void sendFromPeer(const testnet::Fd &peer, uint16_t portNumber, const std::string &payload) {
  std::string ignored;
  testnet::udpExchangeWith(peer, port().self.text4, portNumber, payload, &ignored, 0);
}

// The task's socket `s`, bound to the port's own address of IP version `version`
// and `portNumber`, receives `ping` from a Linux peer into a Record first filled
// with 0xEE (so unset bytes show); `check` looks at the record, its length and
// the peer's port, and may change the record, before the task answers `pong`.
template <typename Record, typename Check>
void pingPong(SOCKET s, int version, uint16_t portNumber, const std::string &ping,
              const std::string &pong, Check check) {
  const conformance::End &self = port().self, &peerEnd = port().peer;
  testnet::Fd client = testnet::udpSocketAt(version == 4 ? peerEnd.text4 : peerEnd.text6);
  const char *to = version == 4 ? self.text4 : self.text6;
  std::thread peer([&] {
    std::string reply;
    EXPECT_TRUE(testnet::udpExchangeWith(client, to, portNumber, ping, &reply, 2000));
    EXPECT_EQ(reply, pong);
  });
  char buf[16];
  Record from;
  std::memset(&from, 0xEE, sizeof from);
  int len = sizeof from;
  EXPECT_EQ(stk::recvfrom(s, buf, sizeof buf, 0, record(&from), &len), int(ping.size()));
  check(from, len, testnet::localPort(client));
  EXPECT_EQ(stk::sendto(s, const_cast<char *>(pong.data()), int(pong.size()), 0, record(&from),
                        sizeof from),
            int(pong.size()));
  peer.join();
}

// Empties the three sets of a wait and puts `reads` into the first.
void waitSets(FDSET *r, FDSET *w, FDSET *x, std::initializer_list<SOCKET> reads = {}) {
  fdsetClear(r);
  fdsetClear(w);
  fdsetClear(x);
  for (SOCKET s : reads) fdsetAdd(r, s);
}

// Accepts a connection once the listener shows one, as the tasks do: a port
// may finish the handshake a moment after the peer's connect returns.
SOCKET acceptWhenReady(SOCKET listener, sockaddr *peer, int *len) {
  FDSET r, w, x;
  waitSets(&r, &w, &x, {listener});
  stk::timeval limit{2, 0};
  if (fdSelect(listener + 1, &r, &w, &x, &limit) != 1) return INVALID_SOCKET;
  return stk::accept(listener, peer, len);
}

class StackConformance : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conformance::bringUp()); }
  void TearDown() override {
    conformance::bringDown();
    EXPECT_EQ(openHandles(), 0);
    EXPECT_EQ(outstandingBuffers(), 0);
  }
};

TEST_F(StackConformance, SocketCallsNeedTheTasksSession) {
  inTask(
      [] {
        EXPECT_EQ(stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
        FDSET r, w, x;
        waitSets(&r, &w, &x);
        stk::timeval none{0, 0};
        EXPECT_LT(fdSelect(0, &r, &w, &x, &none), 0);
        EXPECT_EQ(fdOpenSession(TaskSelf()), 0);
        SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(fdClose(s), 0);
      },
      false);
  // A session belongs to its task: another task has none.
  inTask([] { EXPECT_EQ(stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET); }, false);
}

TEST_F(StackConformance, UnknownFamiliesTypesAndProtocolsFail) {
  inTask([] {
    EXPECT_EQ(stk::socket(3, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(stk::socket(AF_INET, 3, 0), INVALID_SOCKET);
    EXPECT_EQ(stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(stk::socket(AF_INET6, SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
    EXPECT_EQ(openHandles(), 0);
  });
}

TEST_F(StackConformance, ClosedHandlesStayDeadWhenTheirSlotIsReused) {
  inTask([] {
    const int badBefore = badHandleUses();
    SOCKET a = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(a, INVALID_SOCKET);
    EXPECT_GT(a, 0);
    EXPECT_EQ(fdClose(a), 0);
    SOCKET b = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(b, INVALID_SOCKET);
    EXPECT_NE(a, b);
    sockaddr_in sin = self4(5001);
    EXPECT_EQ(stk::bind(a, record(&sin), sizeof sin), -1);
    EXPECT_EQ(fdClose(a), -1);
    EXPECT_EQ(fdClose(12345), -1);
    EXPECT_EQ(badHandleUses() - badBefore, 3);
    EXPECT_EQ(stk::bind(b, record(&sin), sizeof sin), 0);
    EXPECT_EQ(openHandles(), 1);
    EXPECT_EQ(fdClose(b), 0);
  });
}

TEST_F(StackConformance, AddressRecordsTranslateBothWaysIPv4) {
  inTask([] {
    SOCKET s = stk::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sin = self4(5001);
    // A record of the wrong family, or one too short, is refused.
    sockaddr_in6 sin6 = self6(5001);
    EXPECT_EQ(stk::bind(s, record(&sin6), sizeof sin6), -1);
    EXPECT_EQ(stk::bind(s, record(&sin), 8), -1);
    ASSERT_EQ(stk::bind(s, record(&sin), sizeof sin), 0);

    auto check = [](sockaddr_in &from, int len, uint16_t client) {
      EXPECT_EQ(len, 16);
      EXPECT_EQ(from.sin_len, 16);
      EXPECT_EQ(from.sin_family, AF_INET);
      EXPECT_EQ(from.sin_port, htons(client));
      EXPECT_EQ(std::memcmp(from.sin_addr, port().peer.address4, 4), 0);
      const uint8_t zero[8] = {};
      EXPECT_EQ(std::memcmp(from.sin_zero, zero, 8), 0);
    };
    pingPong<sockaddr_in>(s, 4, 5001, "ping", "pong", check);
    fdClose(s);
  });
}

TEST_F(StackConformance, AddressRecordsTranslateBothWaysIPv6WithLengthByteZero) {
  inTask([] {
    SOCKET s = stk::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 sin6 = self6(5002);
    EXPECT_EQ(stk::bind(s, record(&sin6), 16), -1);  // too short
    ASSERT_EQ(stk::bind(s, record(&sin6), sizeof sin6), 0);

    auto check = [](sockaddr_in6 &from, int len, uint16_t client) {
      EXPECT_EQ(len, 28);
      EXPECT_EQ(from.sin6_family, AF_INET6);
      EXPECT_EQ(from.sin6_port, htons(client));
      EXPECT_EQ(from.sin6_flowinfo, 0u);
      EXPECT_EQ(from.sin6_scope_id, 0u);
      EXPECT_EQ(std::memcmp(from.sin6_addr, port().peer.address6, 16), 0);
      from.sin6_len = 0;  // the port must not insist on the length byte
    };
    pingPong<sockaddr_in6>(s, 6, 5002, "ping6", "pong6", check);
    fdClose(s);
  });
}

TEST_F(StackConformance, IPv4AndIPv6ShareAPortNumber) {
  inTask([] {
    SOCKET s6 = stk::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    SOCKET s4 = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 any6 = self6(5003);
    std::memset(any6.sin6_addr, 0, 16);
    sockaddr_in any4 = self4(5003);
    std::memset(any4.sin_addr, 0, 4);
    EXPECT_EQ(stk::bind(s6, record(&any6), sizeof any6), 0);
    EXPECT_EQ(stk::bind(s4, record(&any4), sizeof any4), 0);
    fdClose(s6);
    fdClose(s4);
  });
}

TEST_F(StackConformance, SelectKeepsOnlyReadyHandlesAndNeverWritesTheLimit) {
  inTask([] {
    SOCKET a = boundDatagram(5004), b = boundDatagram(5005);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_NE(b, INVALID_SOCKET);
    FDSET r, w, x;
    stk::timeval limit{0, 200000};

    // Time-out: 0, every set emptied, the record as it was. A datagram socket
    // is always writable: wait on reads and exceptions only.
    waitSets(&r, &w, &x, {a, b});
    fdsetAdd(&x, b);
    EXPECT_EQ(fdSelect(4, &r, &w, &x, &limit), 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(x.count, 0u);
    EXPECT_EQ(limit.tv_sec, 0);
    EXPECT_EQ(limit.tv_usec, 200000);

    // One datagram for b: the wait ends when it comes, with only b left.
    testnet::Fd client = testnet::udpSocketAt(port().peer.text4);
    sendFromPeer(client, 5005, "x");
    waitSets(&r, &w, &x, {a, b});
    limit = stk::timeval{2, 0};
    EXPECT_EQ(fdSelect(4, &r, &w, &x, &limit), 1);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.fd[0], b);

    // Reads and writes at once: each set keeps its own ready handles.
    waitSets(&r, &w, &x, {a, b});
    fdsetAdd(&w, a);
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
    waitSets(&r, &w, &x, {a});
    EXPECT_LT(fdSelect(4, &r, &w, &x, &limit), 0);
    fdClose(b);
  });
}

TEST_F(StackConformance, SelectWithoutLimitWaitsForTraffic) {
  inTask([] {
    SOCKET a = boundDatagram(5006);
    ASSERT_NE(a, INVALID_SOCKET);
    auto start = std::chrono::steady_clock::now();
    std::thread peer([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      testnet::Fd client = testnet::udpSocketAt(port().peer.text4);
      sendFromPeer(client, 5006, "late");
    });
    FDSET r, w, x;
    waitSets(&r, &w, &x, {a});
    EXPECT_EQ(fdSelect(4, &r, &w, &x, nullptr), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    peer.join();
    fdClose(a);
  });
}

TEST_F(StackConformance, NoCopyBuffersAreLentAndAllReleased) {
  inTask([] {
    SOCKET s = boundDatagram(5007);
    ASSERT_NE(s, INVALID_SOCKET);
    // Empty datagrams: each still lends a buffer, with a count of 0. A port
    // whose own buffers run out first gets no more than a datagram socket
    // queues (lwIP: 8).
    const int limit = port().lendLimit;
    const int held = limit > 0 ? limit : 6;
    testnet::Fd client = testnet::udpSocketAt(port().peer.text4);
    for (int i = 0; i < held + (limit > 0 ? 4 : 1); ++i) sendFromPeer(client, 5007, "");

    HANDLE lent[16];
    void *data;
    sockaddr_in from;
    int len = sizeof from;
    for (int i = 0; i < held; ++i)
      ASSERT_EQ(recvncfrom(s, &data, 0, record(&from), &len, &lent[i]), 0) << i;
    EXPECT_EQ(outstandingBuffers(), held);
    if (limit > 0) {  // the pool is dry: the datagram waits for a buffer
      HANDLE h;
      EXPECT_EQ(recvncfrom(s, &data, 0, record(&from), &len, &h), -1);
    }

    const int badBefore = badBufferFrees();
    recvncfree(lent[3]);
    EXPECT_EQ(outstandingBuffers(), held - 1);
    recvncfree(lent[3]);  // twice
    EXPECT_EQ(badBufferFrees() - badBefore, 1);
    recvncfree(nullptr);
    EXPECT_EQ(badBufferFrees() - badBefore, 2);
    EXPECT_EQ(outstandingBuffers(), held - 1);

    // The freed buffer is lent again; under a new handle where buffer handles
    // are fresh, and then the old one stays dead.
    HANDLE again;
    ASSERT_EQ(recvncfrom(s, &data, 0, record(&from), &len, &again), 0);
    EXPECT_NE(again, lent[3]);
    recvncfree(lent[3]);
    recvncfree(again);
    for (int i = 0; i < held; ++i)
      if (i != 3) recvncfree(lent[i]);
    EXPECT_EQ(outstandingBuffers(), 0);
    EXPECT_EQ(badBufferFrees() - badBefore, 3);
    fdClose(s);
  });
}

TEST_F(StackConformance, NoCopyStreamReceiveNeedsANoCopySocket) {
  inTask([] {
    SOCKET plain = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET nc = stk::socket(AF_INET, SOCK_STREAMNC, IPPROTO_TCP);
    sockaddr_in sp = self4(5008), sn = self4(5009);
    ASSERT_EQ(stk::bind(plain, record(&sp), sizeof sp), 0);
    ASSERT_EQ(stk::bind(nc, record(&sn), sizeof sn), 0);
    ASSERT_EQ(stk::listen(plain, 1), 0);
    ASSERT_EQ(stk::listen(nc, 1), 0);
    testnet::Fd c1 = testnet::tcpConnectTo(port().self.text4, 5008, 2000);
    testnet::Fd c2 = testnet::tcpConnectTo(port().self.text4, 5009, 2000);
    ASSERT_TRUE(testnet::sendAll(c1, "abc", 3));
    ASSERT_TRUE(testnet::sendAll(c2, "abc", 3));
    sockaddr_in peer;
    int len = sizeof peer;
    SOCKET a1 = acceptWhenReady(plain, record(&peer), &len);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(std::memcmp(peer.sin_addr, port().peer.address4, 4), 0);
    SOCKET a2 = acceptWhenReady(nc, record(&peer), &len);
    ASSERT_NE(a1, INVALID_SOCKET);
    ASSERT_NE(a2, INVALID_SOCKET);
    void *data;
    HANDLE h;
    EXPECT_EQ(recvnc(a1, &data, 0, &h), -1);
    ASSERT_EQ(recvnc(a2, &data, 0, &h), 3);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    recvncfree(h);
    char buf[4];
    EXPECT_EQ(stk::recv(a1, buf, sizeof buf, 0), 3);
    // The end of the stream reads as 0, copied or not.
    c1.reset();
    c2.reset();
    EXPECT_EQ(stk::recv(a1, buf, sizeof buf, 0), 0);
    EXPECT_EQ(recvnc(a2, &data, 0, &h), 0);
    // A listener with no pending connection fails the accept instead of hanging.
    EXPECT_EQ(stk::accept(nc, record(&peer), &len), INVALID_SOCKET);
    for (SOCKET s : {plain, nc, a1, a2}) EXPECT_EQ(fdClose(s), 0);
  });
}

TEST_F(StackConformance, SendToAVanishedPeerFails) {
  inTask([] {
    SOCKET l = stk::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa = self4(5010);
    ASSERT_EQ(stk::bind(l, record(&sa), sizeof sa), 0);
    ASSERT_EQ(stk::listen(l, 1), 0);
    testnet::Fd c = testnet::tcpConnectTo(port().self.text4, 5010, 2000);
    SOCKET a = acceptWhenReady(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    testnet::setResetOnClose(c);
    c.reset();
    static char block[65536];
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) result = stk::send(a, block, sizeof block, 0);
    EXPECT_EQ(result, -1);
    fdClose(a);
    fdClose(l);
  });
}

}  // namespace
