// The lower half of the lwIP port: lwIP's sockets and netconns, spoken in plain
// values.
//
// This header sees neither lwIP's headers nor the stack interface. The upper half
// (calls.cpp and the files beside it) translates the stack's records and numbers
// into these values, and lwiplink.cpp translates them into lwIP's, so lwIP's
// AF_INET and SOCK_STREAM macros never meet the stack interface's constants.
// Nothing here needs a heap or a C library beyond the string functions: the
// board links this file as it is.
#ifndef LWIPPORT_LWIPLINK_H
#define LWIPPORT_LWIPLINK_H

#include <cstddef>
#include <cstdint>

#include "endpoint.h"

namespace lwiplink {

// Sockets are lwIP's socket numbers, 0 up to kMaxSockets - 1.
constexpr int kMaxSockets = 32;

using Endpoint = portcommon::Endpoint;

enum class Kind { kStream, kDatagram };

using WaitItem = portcommon::WaitItem;

// Each call returns -1 (or a negative count) on failure.

// A new socket of IP version 4 or 6. IPv6 sockets carry IPv6 only (lwIP would
// otherwise bind "::" for both versions and the IPv4 task's bind would collide);
// stream sockets allow address reuse.
int openSocket(int version, Kind kind);
int bindSocket(int fd, const Endpoint &local);
// Listens with the given backlog; the listener does not block in acceptSocket().
int listenSocket(int fd, int backlog);
// A blocking connected socket with small-write delays switched off, and the peer.
int acceptSocket(int fd, Endpoint *peer);
long receive(int fd, void *buf, size_t len);
// Receives one datagram, cut to len bytes.
long receiveFrom(int fd, void *buf, size_t len, Endpoint *from);
// Sends all len bytes unless the connection fails.
long sendAll(int fd, const void *buf, size_t len);
long sendTo(int fd, const void *buf, size_t len, const Endpoint &to);
// Closes the socket and lets go of what it holds for a no-copy receive.
int closeSocket(int fd);

// No-copy receives. The data stays in lwIP's own buffer until releaseLent():
// a stream hands out its received pbufs one at a time (a chain is split, its
// rest kept for the next call), a datagram its netbuf. *lent names the loan.
// Stream: the byte count, 0 at the end of the stream, negative on failure or
// when kMaxLent loans are out. Datagram: the count (0 for an empty datagram) or
// negative.
constexpr int kMaxLent = 32;
long receiveLent(int fd, void **data, void **lent);
long receiveFromLent(int fd, void **data, Endpoint *from, void **lent);
// Ends a loan; false for anything that is not a loan still out.
bool releaseLent(void *lent);
// True when a receive on fd has something at hand and will not wait: the rest
// of a chain kept for a stream's next no-copy receive, or what lwIP's select
// would call readable.
bool atHand(int fd);

// Waits until an item is ready or timeoutUs passes (negative: no limit). Returns
// the number of ready items, 0 on time-out, -1 on failure.
int waitReady(WaitItem *items, int count, int64_t timeoutUs);

// Runs fn(arg) on a thread of lwIP's sys_arch, with the given stack size and
// priority (which Linux ignores).
bool startThread(const char *name, void (*fn)(void *), void *arg, int stackBytes, int priority);
// Blocks the calling thread for good.
void blockForever();

// What lwIP's pools hold now, and the failures they have counted.
struct Counters {
  int pbufsInUse;    // receive buffers (the pbuf pool)
  int netbufsInUse;  // datagrams received and not yet released
  int socketsOpen;   // netconns
  int lentOut;       // no-copy loans not yet released
  int poolErrors;    // failed allocations from any pool or the heap
  int badReleases;   // recvncfree() of a buffer that was not out
  // What the stack shed under load: frames its interface dropped (no buffer,
  // no room in a queue or the controller's FIFO), and connection requests
  // dropped because the listener's backlog was full (a client that tries
  // again counts again).
  unsigned long framesDropped;
  unsigned long connectionsRefused;
};
Counters counters();

}  // namespace lwiplink

#endif  // LWIPPORT_LWIPLINK_H
