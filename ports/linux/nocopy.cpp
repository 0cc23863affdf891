// The no-copy receives of "stack/stack.h" on Linux: the data lands in a buffer of
// the port's pool, which the task reads in place and hands back with recvncfree().
#include "address.h"
#include "call.h"
#include "handles.h"
#include "linuxlink.h"
#include "pool.h"
#include "stack/stack.h"
#include "trace.h"

namespace {

// The opening of a no-copy receive: a socket of `kinds`, the arguments, an
// injected failure, then a buffer of the pool. Returns the buffer's index, or
// -1 when the call must fail.
int openReceive(linuxport::CallRecord &call, linuxport::Slot **slot, stk::SOCKET s, unsigned kinds,
                int flags, void **pbuf, stk::HANDLE *hbuf) {
  *slot = call.open(s, kinds);
  int index = -1;
  if (*slot == nullptr || !call.check(flags == 0 && pbuf != nullptr && hbuf != nullptr) ||
      call.injected() || !call.check((index = linuxport::takeBuffer()) >= 0, "no buffer"))
    return -1;
  return index;
}

}  // namespace

namespace stk {

int recvnc(SOCKET s, void **pbuf, int flags, HANDLE *hbuf) {
  linuxport::CallRecord call(linuxport::Call::kRecvnc, "recvnc", s);
  linuxport::Slot *slot = nullptr;
  int index = openReceive(call, &slot, s, linuxport::kNoCopyStream, flags, pbuf, hbuf);
  if (index < 0) return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  long n =
      linuxlink::receive(slot->osFd(), linuxport::bufferData(index), linuxport::kBufferSize, &err);
  if (n > 0) {
    *pbuf = linuxport::bufferData(index);
    *hbuf = linuxport::lendBuffer(index);
    return call.end(static_cast<int>(n));
  }
  // Nothing to hand out: the buffer goes straight back.
  linuxport::putBuffer(index);
  *pbuf = nullptr;
  *hbuf = nullptr;
  return n < 0 ? call.fail(err) : call.end(0);
}

int recvncfrom(SOCKET s, void **pbuf, int flags, sockaddr *from, int *fromlen, HANDLE *hbuf) {
  linuxport::CallRecord call(linuxport::Call::kRecvncfrom, "recvncfrom", s);
  linuxport::Slot *slot = nullptr;
  int index = openReceive(call, &slot, s, linuxport::kDatagram, flags, pbuf, hbuf);
  if (index < 0) return call.failed();
  linuxlink::Error err = linuxlink::Error::kNone;
  linuxlink::Endpoint ep;
  long n = linuxlink::receiveFrom(slot->osFd(), linuxport::bufferData(index),
                                  linuxport::kBufferSize, &ep, &err);
  if (n < 0) {
    linuxport::putBuffer(index);
    *pbuf = nullptr;
    *hbuf = nullptr;
    return call.fail(err);
  }
  // An empty datagram still lends a buffer; the task releases it like any other.
  portcommon::fromEndpoint(ep, from, fromlen);
  *pbuf = linuxport::bufferData(index);
  *hbuf = linuxport::lendBuffer(index);
  return call.end(static_cast<int>(n));
}

void recvncfree(HANDLE hbuf) {
  bool ok = linuxport::releaseBuffer(hbuf);
  if (linuxport::tracing()) linuxport::traceLine(ok ? "recvncfree" : "recvncfree(bad)");
}

}  // namespace stk
