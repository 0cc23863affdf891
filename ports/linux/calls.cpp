// The socket calls of "stack/stack.h" on Linux: the upper half of the port.
//
// This file speaks only the stack's records and numbers; the lower half
// (linuxlink.h) speaks Linux. Each call makes its opening checks through a CallRecord,
// translates its arguments, and hands the work to the lower half.
#include <algorithm>
#include <cstring>
#include <string>

#include "address.h"
#include "call.h"
#include "faults.h"
#include "handles.h"
#include "linuxlink.h"
#include "stack/stack.h"
#include "trace.h"

namespace {

using linuxport::CallRecord;
using linuxport::Slot;

// A buffer argument that is usable for len bytes.
bool bufferOk(const void *buf, int len) { return len >= 0 && (buf != nullptr || len == 0); }

}  // namespace

namespace stk {

// socket() names no handle yet, so its trace text is set by hand, and only while tracing.
SOCKET socket(int domain, int type, int protocol) {
  CallRecord call(linuxport::Call::kSocket);
  if (linuxport::tracing())
    call.describe("socket(" + std::to_string(domain) + "," + std::to_string(type) + "," +
                  std::to_string(protocol) + ")");
  const bool stream = type == SOCK_STREAM || type == SOCK_STREAMNC;
  const int version = portcommon::versionOf(domain);
  // The checks stop at the first failure, so injected() is reached, and counted toward
  // failCall()'s nth, only by a call that passed the session, argument and IPv6 checks. A protocol
  // of 0 fits either kind; otherwise it must be TCP for a stream and UDP for a datagram.
  if (!call.session() ||
      !call.check(version != 0 && (stream || type == SOCK_DGRAM) &&
                  (protocol == 0 || protocol == (stream ? IPPROTO_TCP : IPPROTO_UDP))) ||
      !call.check(version != 6 || linuxport::ipv6Available(), "family not supported") ||
      call.injected())
    return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  int fd = linuxlink::openSocket(
      version, stream ? linuxlink::Kind::kStream : linuxlink::Kind::kDatagram, &err);
  if (fd < 0) return call.fail(err);
  // The slot keeps the stack's own domain and type numbers, which later calls check kinds and
  // addresses against.
  return call.endWithHandle(linuxport::enterHandle(fd, domain, type));
}

int bind(SOCKET s, sockaddr *addr, int addrlen) {
  CallRecord call(linuxport::Call::kBind, "bind", s, addrlen);
  Slot *slot = call.open(s, linuxport::kAnySocket);
  linuxlink::Endpoint ep;
  // address() needs the slot from open(), and fails unless the record is of the socket's own
  // family.
  if (slot == nullptr || !call.address(slot, addr, addrlen, &ep) || call.injected())
    return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  if (linuxlink::bindSocket(slot->osFd(), ep, &err) < 0) return call.fail(err);
  return call.end(0);
}

int listen(SOCKET s, int backlog) {
  CallRecord call(linuxport::Call::kListen, "listen", s, backlog);
  Slot *slot = call.open(s, linuxport::kAnyStream);
  if (slot == nullptr || call.injected()) return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  if (linuxlink::listenSocket(slot->osFd(), backlog, &err) < 0) return call.fail(err);
  return call.end(0);
}

SOCKET accept(SOCKET s, sockaddr *addr, int *addrlen) {
  CallRecord call(linuxport::Call::kAccept, "accept", s);
  Slot *slot = call.open(s, linuxport::kAnyStream);
  if (slot == nullptr || call.injected()) return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  linuxlink::Endpoint peer;
  int fd = linuxlink::acceptSocket(slot->osFd(), &peer, &err);
  if (fd < 0) return call.fail(err);
  portcommon::fromEndpoint(peer, addr, addrlen);
  // The accepted socket takes its family and type from the listening one; fromEndpoint() fills
  // addr up to *addrlen and writes nothing for a null addr or addrlen.
  return call.endWithHandle(linuxport::enterHandle(fd, slot->stackFamily(), slot->stackType()));
}

int recv(SOCKET s, void *buf, int len, int flags) {
  CallRecord call(linuxport::Call::kRecv, "recv", s);
  Slot *slot = call.open(s, linuxport::kAnyStream);
  if (slot == nullptr || !call.check(flags == 0 && bufferOk(buf, len)) || call.injected())
    return call.failed();
  const size_t want = static_cast<size_t>(len);
  linuxlink::Error err = linuxlink::Error::kNone;
  long n;
  // Bytes already read ahead are handed out before any new receive, even for a large request, so
  // the stream keeps its order; with nothing ahead, a request of 1 to kAheadSize-1 bytes refills
  // the buffer, while 0 or kAheadSize bytes or more read straight into buf.
  if (slot->hasAhead() || (want > 0 && want < linuxport::kAheadSize)) {
    if (!slot->hasAhead()) {
      if (!slot->ahead) slot->ahead.reset(new unsigned char[linuxport::kAheadSize]);
      n = linuxlink::receive(slot->osFd(), slot->ahead.get(), linuxport::kAheadSize, &err);
      slot->aheadPos = 0;
      // A receive that returns 0 or fails leaves nothing ahead, so n goes out as the result: 0 for
      // the peer's close, negative for the error.
      slot->aheadLen = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (slot->hasAhead()) {
      // For instance, after a 4000-byte receive, three 1500-byte requests get 1500, 1500 and the
      // 1000 left, and a fourth receives again.
      n = static_cast<long>(std::min(want, slot->aheadLen - slot->aheadPos));
      std::memcpy(buf, slot->ahead.get() + slot->aheadPos, static_cast<size_t>(n));
      slot->aheadPos += static_cast<size_t>(n);
    }
  } else {
    n = linuxlink::receive(slot->osFd(), buf, want, &err);
  }
  return n < 0 ? call.fail(err) : call.end(static_cast<int>(n));
}

int recvfrom(SOCKET s, void *buf, int len, int flags, sockaddr *from, int *fromlen) {
  CallRecord call(linuxport::Call::kRecvfrom, "recvfrom", s);
  Slot *slot = call.open(s, linuxport::kDatagram);
  if (slot == nullptr || !call.check(flags == 0 && bufferOk(buf, len)) || call.injected())
    return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  linuxlink::Endpoint ep;
  // Datagrams go straight into buf with no read-ahead, so each call makes one receive and reports
  // that datagram's sender.
  long n = linuxlink::receiveFrom(slot->osFd(), buf, static_cast<size_t>(len), &ep, &err);
  if (n < 0) return call.fail(err);
  portcommon::fromEndpoint(ep, from, fromlen);
  return call.end(static_cast<int>(n));
}

int send(SOCKET s, void *buf, int len, int flags) {
  CallRecord call(linuxport::Call::kSend, "send", s, len);
  Slot *slot = call.open(s, linuxport::kAnyStream);
  if (slot == nullptr || !call.check(flags == 0 && bufferOk(buf, len)) || call.injected())
    return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  long n = linuxlink::sendAll(slot->osFd(), buf, static_cast<size_t>(len), &err);
  return n < 0 ? call.fail(err) : call.end(static_cast<int>(n));
}

int sendto(SOCKET s, void *buf, int len, int flags, sockaddr *to, int tolen) {
  CallRecord call(linuxport::Call::kSendto, "sendto", s, len);
  Slot *slot = call.open(s, linuxport::kDatagram);
  linuxlink::Endpoint ep;
  // The flags and buffer are checked before the destination, so a call wrong in both fails as "bad
  // argument".
  if (slot == nullptr || !call.check(flags == 0 && bufferOk(buf, len)) ||
      !call.address(slot, to, tolen, &ep) || call.injected())
    return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  long n = linuxlink::sendTo(slot->osFd(), buf, static_cast<size_t>(len), ep, &err);
  return n < 0 ? call.fail(err) : call.end(static_cast<int>(n));
}

int fdClose(SOCKET s) {
  CallRecord call(linuxport::Call::kFdClose, "fdClose", s);
  // fdClose() makes no session or kind check; an injected failure is taken before the close, so
  // the handle then stays open.
  if (call.injected()) return call.failed();
  if (!linuxport::closeHandle(s)) {
    // Closing a handle that is not open counts as a bad use, like any other call with it.
    linuxport::countBadHandle();
    return call.fail("bad handle");
  }
  return call.end(0);
}

}  // namespace stk
