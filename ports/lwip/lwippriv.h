// The lwIP port's one way into lwIP's private records (lwip/priv/sockets_priv.h):
// the netconn behind a socket number, and whether the socket layer has
// something for it to receive. Both are lwIP internals, so lwippriv.cpp checks
// at compile time that lwIP is the release this was written against.
#ifndef LWIPPORT_LWIPPRIV_H
#define LWIPPORT_LWIPPRIV_H

struct netconn;

namespace lwippriv {

// The netconn behind lwIP socket number fd, or null when fd is not open.
struct netconn *connOf(int fd);

// Whether lwIP's select would call fd readable: the socket layer keeps the rest
// of a received buffer, or counts something waiting (data, a datagram, a
// newcomer, the end or a failure). False for a number not open.
bool readable(int fd);

}  // namespace lwippriv

#endif  // LWIPPORT_LWIPPRIV_H
