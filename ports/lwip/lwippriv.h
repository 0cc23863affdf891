// The lwIP port's one way into lwIP's private records (lwip/priv/sockets_priv.h):
// the netconn behind a socket number, and how many receive events the socket
// layer has counted for it. Both are lwIP internals, so lwippriv.cpp checks at
// compile time that lwIP is the release this was written against.
#ifndef LWIPPORT_LWIPPRIV_H
#define LWIPPORT_LWIPPRIV_H

struct netconn;

namespace lwippriv {

// The netconn behind lwIP socket number fd, or null when fd is not open.
struct netconn *connOf(int fd);

// What lwIP's socket layer counts as waiting to be received on fd (its
// rcvevent): > 0 while more data or news waits; 0 for a number not open.
int pendingReceives(int fd);

}  // namespace lwippriv

#endif  // LWIPPORT_LWIPPRIV_H
