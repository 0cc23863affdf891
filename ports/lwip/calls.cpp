// The socket calls of "stack/stack.h" on lwIP: the upper half of the port.
//
// This file speaks only the stack's records and numbers; the lower half
// (lwiplink.h) speaks lwIP. Every call opens the same way: the calling task
// must have opened its descriptor session, and the handle must be a socket the
// port opened, of a kind the call takes. A handle is lwIP's socket number with
// a generation above it: lwIP hands a closed socket's number out again at once,
// and the generation keeps the closed handle dead meanwhile, so that a task
// that uses a handle after closing it (a second fdClose, say) fails instead of
// reaching another task's socket.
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
// type of 0 marks a number that is not open. The generation is that of the
// handle that names the socket: 1 up to kGenerations, over and over.
struct Socket {
  std::atomic<int> family;
  std::atomic<int> type;
  std::atomic<int> generation;
};
Socket sockets[lwiplink::kMaxSockets];
constexpr int kGenerations = 1 << 24;  // handles stay below 2^29

// The lwIP socket number that handle s names, or -1 for a handle the port never
// gave out or whose socket is closed and its number in use again.
int fdOf(stk::SOCKET s) {
  if (s < lwiplink::kMaxSockets) return -1;
  const int fd = s % lwiplink::kMaxSockets;
  const int generation = s / lwiplink::kMaxSockets;
  return sockets[fd].generation.load(std::memory_order_acquire) == generation ? fd : -1;
}

using portcommon::kAnySocket;
using portcommon::kAnyStream;
using portcommon::kDatagram;
using portcommon::kNoCopyStream;

// Calls made with a closed, stale or made-up handle.
std::atomic<int> badHandles{0};

// The lwIP socket number of an open socket's handle; -1 (and counted) for any
// other handle.
int openFd(stk::SOCKET s) {
  const int fd = fdOf(s);
  if (fd >= 0 && sockets[fd].type.load(std::memory_order_acquire) != 0) return fd;
  badHandles.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

// The opening of every call on a socket: the session, then the handle, open and
// of one of `kinds`. Returns its record, with the lwIP socket number in *fd, or
// null when the call must fail.
Socket *open(stk::SOCKET s, unsigned kinds, int *fd) {
  *fd = -1;
  if (!sessionOpen() || (*fd = openFd(s)) < 0) return nullptr;
  Socket *sock = &sockets[*fd];
  return portcommon::takes(kinds, sock->type.load(std::memory_order_acquire)) ? sock : nullptr;
}

// Enters a new lwIP socket under the next generation of its number; returns its
// handle.
stk::SOCKET enter(int fd, int family, int type) {
  Socket &sock = sockets[fd];
  const int generation = sock.generation.load(std::memory_order_relaxed) % kGenerations + 1;
  sock.family.store(family, std::memory_order_relaxed);
  sock.generation.store(generation, std::memory_order_relaxed);
  sock.type.store(type, std::memory_order_release);
  return fd + lwiplink::kMaxSockets * generation;
}

bool bufferOk(const void *buf, int len) { return len >= 0 && (buf != nullptr || len == 0); }

// The opening of a call that moves data: the socket as open() takes it, no
// flags, and a buffer of len bytes.
Socket *openData(stk::SOCKET s, unsigned kinds, int flags, const void *buf, int len, int *fd) {
  Socket *sock = open(s, kinds, fd);
  return sock != nullptr && flags == 0 && bufferOk(buf, len) ? sock : nullptr;
}

// The address record at addr as an endpoint of the socket's own family.
bool endpointFor(const Socket *sock, const stk::sockaddr *addr, int len, portcommon::Endpoint *ep) {
  return portcommon::toEndpoint(addr, len, ep) &&
         ep->version == portcommon::versionOf(sock->family.load(std::memory_order_relaxed));
}

int result(long n) { return n < 0 ? -1 : static_cast<int>(n); }

// An open socket for a wait, and whether a receive on it has something at hand.
// What is at hand is what lwIP's select finds readable, so a wait that asks
// only about reads and finds something at hand is answered without a select:
// a data sink would otherwise scan its handles under lwIP's locks for every
// segment it takes.
bool resolve(stk::SOCKET s, portcommon::WaitSets::Handle *out) {
  const int fd = openFd(s);
  if (fd < 0) return false;
  *out = {fd, lwiplink::atHand(fd)};
  return true;
}

}  // namespace

int badHandleUses() { return badHandles.load(std::memory_order_relaxed); }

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
  int fd;
  Socket *sock = lwipport::open(s, lwipport::kAnySocket, &fd);
  portcommon::Endpoint ep;
  if (sock == nullptr || !lwipport::endpointFor(sock, addr, addrlen, &ep)) return -1;
  return lwiplink::bindSocket(fd, ep);
}

int listen(SOCKET s, int backlog) {
  int fd;
  if (lwipport::open(s, lwipport::kAnyStream, &fd) == nullptr) return -1;
  return lwiplink::listenSocket(fd, backlog);
}

SOCKET accept(SOCKET s, sockaddr *addr, int *addrlen) {
  int listener;
  Socket *sock = lwipport::open(s, lwipport::kAnyStream, &listener);
  if (sock == nullptr) return INVALID_SOCKET;
  portcommon::Endpoint peer;
  int fd = lwiplink::acceptSocket(listener, &peer);
  if (fd < 0) return INVALID_SOCKET;
  portcommon::fromEndpoint(peer, addr, addrlen);
  return lwipport::enter(fd, sock->family.load(std::memory_order_relaxed),
                         sock->type.load(std::memory_order_relaxed));
}

int recv(SOCKET s, void *buf, int len, int flags) {
  int fd;
  if (lwipport::openData(s, lwipport::kAnyStream, flags, buf, len, &fd) == nullptr) return -1;
  return lwipport::result(lwiplink::receive(fd, buf, static_cast<size_t>(len)));
}

int recvfrom(SOCKET s, void *buf, int len, int flags, sockaddr *from, int *fromlen) {
  int fd;
  if (lwipport::openData(s, lwipport::kDatagram, flags, buf, len, &fd) == nullptr) return -1;
  portcommon::Endpoint ep;
  long n = lwiplink::receiveFrom(fd, buf, static_cast<size_t>(len), &ep);
  if (n >= 0) portcommon::fromEndpoint(ep, from, fromlen);
  return lwipport::result(n);
}

int send(SOCKET s, void *buf, int len, int flags) {
  int fd;
  if (lwipport::openData(s, lwipport::kAnyStream, flags, buf, len, &fd) == nullptr) return -1;
  return lwipport::result(lwiplink::sendAll(fd, buf, static_cast<size_t>(len)));
}

int sendto(SOCKET s, void *buf, int len, int flags, sockaddr *to, int tolen) {
  int fd;
  Socket *sock = lwipport::openData(s, lwipport::kDatagram, flags, buf, len, &fd);
  portcommon::Endpoint ep;
  if (sock == nullptr || !lwipport::endpointFor(sock, to, tolen, &ep)) return -1;
  return lwipport::result(lwiplink::sendTo(fd, buf, static_cast<size_t>(len), ep));
}

int fdClose(SOCKET s) {
  const int fd = lwipport::fdOf(s);
  // Whoever swaps the type to 0 closes the socket, once.
  if (fd < 0 || lwipport::sockets[fd].type.exchange(0, std::memory_order_acq_rel) == 0) {
    lwipport::badHandles.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  return lwiplink::closeSocket(fd);
}

int recvnc(SOCKET s, void **pbuf, int flags, HANDLE *hbuf) {
  int fd;
  if (lwipport::open(s, lwipport::kNoCopyStream, &fd) == nullptr || flags != 0 || pbuf == nullptr ||
      hbuf == nullptr)
    return -1;
  void *data = nullptr, *lent = nullptr;
  long n = lwiplink::receiveLent(fd, &data, &lent);
  *pbuf = n > 0 ? data : nullptr;
  *hbuf = n > 0 ? lent : nullptr;
  return lwipport::result(n);
}

int recvncfrom(SOCKET s, void **pbuf, int flags, sockaddr *from, int *fromlen, HANDLE *hbuf) {
  int fd;
  if (lwipport::open(s, lwipport::kDatagram, &fd) == nullptr || flags != 0 || pbuf == nullptr ||
      hbuf == nullptr)
    return -1;
  void *data = nullptr, *lent = nullptr;
  portcommon::Endpoint ep;
  long n = lwiplink::receiveFromLent(fd, &data, &ep, &lent);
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
      !wait.limit(limit, &us) ||
      (!wait.atHandSuffices() && lwiplink::waitReady(wait.items(), wait.count(), us) < 0))
    return -1;
  return wait.finish();
}

}  // namespace stk
