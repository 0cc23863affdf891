// The socket calls of "stack/stack.h" on lwIP: the upper half of the port.
//
// This file speaks only the stack's records and numbers; the lower half
// (lwiplink.h) speaks lwIP. Every call opens the same way: the calling task
// must have opened its descriptor session, and the handle must be a socket the
// port opened, of a kind the call takes. Handles are lwIP's socket numbers.
// Target-clean: no heap and nothing of an operating system, so the board links
// this file as it is.
#include <atomic>
#include <cstring>

#include "address.h"
#include "kinds.h"
#include "lwiplink.h"
#include "stack/stack.h"
#include "tasks.h"
#include "waitsets.h"

namespace lwipport {
namespace {

// The stack's family and type of each open socket, by lwIP socket number; a
// type of 0 marks a number that is not open.
struct Socket {
  std::atomic<int> family;
  std::atomic<int> type;
};
Socket sockets[lwiplink::kMaxSockets];

using portcommon::kAnySocket;
using portcommon::kAnyStream;
using portcommon::kDatagram;
using portcommon::kNoCopyStream;

// The opening of every call on a socket: the session, then the handle, open and
// of one of `kinds`. Returns its record, or null when the call must fail.
Socket *open(stk::SOCKET s, unsigned kinds) {
  if (!sessionOpen() || s < 0 || s >= lwiplink::kMaxSockets) return nullptr;
  Socket *sock = &sockets[s];
  return portcommon::takes(kinds, sock->type.load(std::memory_order_acquire)) ? sock : nullptr;
}

// Enters a new lwIP socket; returns its handle.
stk::SOCKET enter(int fd, int family, int type) {
  sockets[fd].family.store(family, std::memory_order_relaxed);
  sockets[fd].type.store(type, std::memory_order_release);
  return fd;
}

bool bufferOk(const void *buf, int len) { return len >= 0 && (buf != nullptr || len == 0); }

// The address record at addr as an endpoint of the socket's own family.
bool endpointFor(const Socket *sock, const stk::sockaddr *addr, int len, portcommon::Endpoint *ep) {
  return portcommon::toEndpoint(addr, len, ep) &&
         ep->version == portcommon::versionOf(sock->family.load(std::memory_order_relaxed));
}

int result(long n) { return n < 0 ? -1 : static_cast<int>(n); }

// An open socket for a wait. The rest of a chain held for the next no-copy
// receive makes it readable whatever lwIP says of it.
bool resolve(stk::SOCKET s, portcommon::WaitSets::Handle *out) {
  if (s < 0 || s >= lwiplink::kMaxSockets || sockets[s].type.load(std::memory_order_acquire) == 0)
    return false;
  *out = {s, lwiplink::hasHeld(s)};
  return true;
}

}  // namespace
}  // namespace lwipport

namespace stk {

using lwipport::Socket;

SOCKET socket(int domain, int type, int protocol) {
  const bool stream = type == SOCK_STREAM || type == SOCK_STREAMNC;
  const int version = portcommon::versionOf(domain);
  if (!lwipport::sessionOpen() || version == 0 || (!stream && type != SOCK_DGRAM) ||
      (protocol != 0 && protocol != (stream ? IPPROTO_TCP : IPPROTO_UDP)))
    return INVALID_SOCKET;
  int fd =
      lwiplink::openSocket(version, stream ? lwiplink::Kind::kStream : lwiplink::Kind::kDatagram);
  return fd < 0 ? INVALID_SOCKET : lwipport::enter(fd, domain, type);
}

int bind(SOCKET s, sockaddr *addr, int addrlen) {
  Socket *sock = lwipport::open(s, lwipport::kAnySocket);
  portcommon::Endpoint ep;
  if (sock == nullptr || !lwipport::endpointFor(sock, addr, addrlen, &ep)) return -1;
  return lwiplink::bindSocket(s, ep);
}

int listen(SOCKET s, int backlog) {
  if (lwipport::open(s, lwipport::kAnyStream) == nullptr) return -1;
  return lwiplink::listenSocket(s, backlog);
}

SOCKET accept(SOCKET s, sockaddr *addr, int *addrlen) {
  Socket *sock = lwipport::open(s, lwipport::kAnyStream);
  if (sock == nullptr) return INVALID_SOCKET;
  portcommon::Endpoint peer;
  int fd = lwiplink::acceptSocket(s, &peer);
  if (fd < 0) return INVALID_SOCKET;
  portcommon::fromEndpoint(peer, addr, addrlen);
  return lwipport::enter(fd, sock->family.load(std::memory_order_relaxed),
                         sock->type.load(std::memory_order_relaxed));
}

int recv(SOCKET s, void *buf, int len, int flags) {
  if (lwipport::open(s, lwipport::kAnyStream) == nullptr || flags != 0 ||
      !lwipport::bufferOk(buf, len))
    return -1;
  return lwipport::result(lwiplink::receive(s, buf, static_cast<size_t>(len)));
}

int recvfrom(SOCKET s, void *buf, int len, int flags, sockaddr *from, int *fromlen) {
  if (lwipport::open(s, lwipport::kDatagram) == nullptr || flags != 0 ||
      !lwipport::bufferOk(buf, len))
    return -1;
  portcommon::Endpoint ep;
  long n = lwiplink::receiveFrom(s, buf, static_cast<size_t>(len), &ep);
  if (n >= 0) portcommon::fromEndpoint(ep, from, fromlen);
  return lwipport::result(n);
}

int send(SOCKET s, void *buf, int len, int flags) {
  if (lwipport::open(s, lwipport::kAnyStream) == nullptr || flags != 0 ||
      !lwipport::bufferOk(buf, len))
    return -1;
  return lwipport::result(lwiplink::sendAll(s, buf, static_cast<size_t>(len)));
}

int sendto(SOCKET s, void *buf, int len, int flags, sockaddr *to, int tolen) {
  Socket *sock = lwipport::open(s, lwipport::kDatagram);
  portcommon::Endpoint ep;
  if (sock == nullptr || flags != 0 || !lwipport::bufferOk(buf, len) ||
      !lwipport::endpointFor(sock, to, tolen, &ep))
    return -1;
  return lwipport::result(lwiplink::sendTo(s, buf, static_cast<size_t>(len), ep));
}

int fdClose(SOCKET s) {
  if (s < 0 || s >= lwiplink::kMaxSockets) return -1;
  // Whoever swaps the type to 0 closes the socket, once.
  if (lwipport::sockets[s].type.exchange(0, std::memory_order_acq_rel) == 0) return -1;
  return lwiplink::closeSocket(s);
}

int recvnc(SOCKET s, void **pbuf, int flags, HANDLE *hbuf) {
  if (lwipport::open(s, lwipport::kNoCopyStream) == nullptr || flags != 0 || pbuf == nullptr ||
      hbuf == nullptr)
    return -1;
  void *data = nullptr, *lent = nullptr;
  long n = lwiplink::receiveLent(s, &data, &lent);
  *pbuf = n > 0 ? data : nullptr;
  *hbuf = n > 0 ? lent : nullptr;
  return lwipport::result(n);
}

int recvncfrom(SOCKET s, void **pbuf, int flags, sockaddr *from, int *fromlen, HANDLE *hbuf) {
  if (lwipport::open(s, lwipport::kDatagram) == nullptr || flags != 0 || pbuf == nullptr ||
      hbuf == nullptr)
    return -1;
  void *data = nullptr, *lent = nullptr;
  portcommon::Endpoint ep;
  long n = lwiplink::receiveFromLent(s, &data, &ep, &lent);
  if (n < 0) return -1;
  // An empty datagram still lends its buffer; the task releases it like any other.
  portcommon::fromEndpoint(ep, from, fromlen);
  *pbuf = data;
  *hbuf = lent;
  return static_cast<int>(n);
}

void recvncfree(HANDLE hbuf) { lwiplink::releaseLent(hbuf); }

int fdSelect(int width, FDSET *readset, FDSET *writeset, FDSET *exceptset, timeval *limit) {
  (void)width;  // every handle in the sets is waited on, whatever their numbers
  portcommon::WaitSets wait;
  int64_t us;
  if (!lwipport::sessionOpen() ||
      wait.gather(readset, writeset, exceptset, lwipport::resolve) != nullptr ||
      !wait.limit(limit, &us) || lwiplink::waitReady(wait.items(), wait.count(), us) < 0)
    return -1;
  return wait.finish();
}

}  // namespace stk
