// The lower half of the lwIP port: plain values in, lwIP's sockets and netconns
// out. See lwiplink.h.
#include "lwiplink.h"

#include <string.h>

#include <atomic>

#include "loans.h"
#include "lwip/api.h"
#include "lwip/memp.h"
#include "lwip/netbuf.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwipport/hooks.h"
#include "lwippriv.h"

namespace lwiplink {
namespace {

static_assert(kMaxSockets >= MEMP_NUM_NETCONN + LWIP_SOCKET_OFFSET,
              "every lwIP socket number fits the port's tables");

int setOption(int fd, int level, int name, int value) {
  return lwip_setsockopt(fd, level, name, &value, sizeof value);
}

// Renders an endpoint as an lwIP socket address; returns its length, or 0 for a
// version that is neither 4 nor 6.
socklen_t toLwip(const Endpoint &ep, struct sockaddr_storage *ss) {
  memset(ss, 0, sizeof *ss);
  if (ep.version == 4) {
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(ss);
    sin->sin_len = sizeof *sin;
    sin->sin_family = AF_INET;
    sin->sin_port = lwip_htons(ep.port);
    memcpy(&sin->sin_addr.s_addr, ep.address, 4);
    return sizeof *sin;
  }
  if (ep.version == 6) {
    struct sockaddr_in6 *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
    sin6->sin6_len = sizeof *sin6;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = lwip_htons(ep.port);
    sin6->sin6_flowinfo = lwip_htonl(ep.flowinfo);
    memcpy(sin6->sin6_addr.s6_addr, ep.address, 16);
    sin6->sin6_scope_id = ep.scope;
    return sizeof *sin6;
  }
  return 0;
}

// Reads an lwIP socket address into an endpoint; false for any other family.
bool fromLwip(const struct sockaddr_storage &ss, Endpoint *ep) {
  memset(ep, 0, sizeof *ep);
  if (ss.ss_family == AF_INET) {
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
    ep->version = 4;
    ep->port = lwip_ntohs(sin->sin_port);
    memcpy(ep->address, &sin->sin_addr.s_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const struct sockaddr_in6 *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    ep->version = 6;
    ep->port = lwip_ntohs(sin6->sin6_port);
    ep->flowinfo = lwip_ntohl(sin6->sin6_flowinfo);
    memcpy(ep->address, sin6->sin6_addr.s6_addr, 16);
    ep->scope = sin6->sin6_scope_id;
    return true;
  }
  return false;
}

// The sender of a received datagram as an endpoint.
void fromNetbuf(struct netbuf *nb, Endpoint *ep) {
  memset(ep, 0, sizeof *ep);
  const ip_addr_t *addr = netbuf_fromaddr(nb);
  ep->port = netbuf_fromport(nb);
  if (IP_IS_V6(addr)) {
    ep->version = 6;
    memcpy(ep->address, ip_2_ip6(addr)->addr, 16);
    ep->scope = ip6_addr_zone(ip_2_ip6(addr));
  } else {
    ep->version = 4;
    memcpy(ep->address, &ip_2_ip4(addr)->addr, 4);
  }
}

using lwiploans::Loan;
using lwippriv::connOf;

bool validFd(int fd) { return fd >= 0 && fd < kMaxSockets; }

}  // namespace

int openSocket(int version, Kind kind) {
  int domain = version == 4 ? AF_INET : version == 6 ? AF_INET6 : -1;
  if (domain < 0) return -1;
  int fd = lwip_socket(domain, kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (!validFd(fd) || (version == 6 && setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) < 0) ||
      (kind == Kind::kStream && setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0)) {
    lwip_close(fd);
    return -1;
  }
  lwiploans::opened(fd);
  return fd;
}

int bindSocket(int fd, const Endpoint &local) {
  struct sockaddr_storage ss;
  socklen_t len = toLwip(local, &ss);
  if (len == 0) return -1;
  return lwip_bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) < 0 ? -1 : 0;
}

int listenSocket(int fd, int backlog) {
  // A connection that the wait saw may be gone before the accept; a listener
  // that does not block turns that into a failed accept instead of a hang.
  if (lwip_fcntl(fd, F_SETFL, O_NONBLOCK) < 0) return -1;
  return lwip_listen(fd, backlog) < 0 ? -1 : 0;
}

int acceptSocket(int fd, Endpoint *peer) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int s = lwip_accept(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
  if (s < 0) return -1;
  // The tasks write whole echoes and blocks; holding back a short tail until the
  // peer's delayed acknowledgement only stalls them.
  if (!validFd(s) || !fromLwip(ss, peer) || lwip_fcntl(s, F_SETFL, 0) < 0 ||
      setOption(s, IPPROTO_TCP, TCP_NODELAY, 1) < 0) {
    lwip_close(s);
    return -1;
  }
  lwiploans::opened(s);
  return s;
}

long receive(int fd, void *buf, size_t len) { return lwip_recv(fd, buf, len, 0); }

long receiveFrom(int fd, void *buf, size_t len, Endpoint *from) {
  struct sockaddr_storage ss;
  socklen_t sslen = sizeof ss;
  long n = lwip_recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&ss), &sslen);
  if (n < 0) return -1;
  return fromLwip(ss, from) ? n : -1;
}

long sendAll(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    long n = lwip_send(fd, p + done, len - done, 0);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long sendTo(int fd, const void *buf, size_t len, const Endpoint &to) {
  struct sockaddr_storage ss;
  socklen_t sslen = toLwip(to, &ss);
  if (sslen == 0) return -1;
  return lwip_sendto(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&ss), sslen);
}

int closeSocket(int fd) {
  if (validFd(fd)) lwiploans::forget(fd, connOf(fd));
  return lwip_close(fd) < 0 ? -1 : 0;
}

long receiveLent(int fd, void **data, void **lent) {
  if (!validFd(fd)) return -1;
  struct netconn *conn = connOf(fd);
  if (conn == nullptr) return -1;
  Loan *loan = lwiploans::lend();
  if (loan == nullptr) return -1;
  struct pbuf *p = lwiploans::takeHeld(fd);
  if (p == nullptr) {
    err_t err = netconn_recv_tcp_pbuf_flags(conn, &p, NETCONN_NOAUTORCVD);
    if (err != ERR_OK || p == nullptr) {
      lwiploans::unlend(loan);
      lwiploans::reportTaken(fd, conn);
      return err == ERR_CLSD ? 0 : -1;
    }
  }
  // An empty pbuf in a chain carries nothing to hand out; a count of 0 would
  // read as the end of the stream.
  while (p->len == 0 && p->next != nullptr) {
    struct pbuf *next = p->next;
    pbuf_ref(next);
    pbuf_free(p);
    p = next;
  }
  // Hand out the first pbuf alone and keep the rest of the chain, with a
  // reference of its own, for the next call.
  struct pbuf *rest = p->next;
  if (rest != nullptr) {
    pbuf_ref(rest);
    pbuf_dechain(p);
    lwiploans::putHeld(fd, rest);
  }
  lwiploans::holdPbuf(loan, p);
  lwiploans::taken(fd, conn, p->len);
  *data = p->payload;
  *lent = lwiploans::handleOf(loan);
  return p->len;
}

long receiveFromLent(int fd, void **data, Endpoint *from, void **lent) {
  if (!validFd(fd)) return -1;
  struct netconn *conn = connOf(fd);
  if (conn == nullptr) return -1;
  Loan *loan = lwiploans::lend();
  if (loan == nullptr) return -1;
  struct netbuf *nb = nullptr;
  if (netconn_recv(conn, &nb) != ERR_OK || nb == nullptr) {
    lwiploans::unlend(loan);
    return -1;
  }
  // A datagram that came in one frame lies in one pool buffer. One that was put
  // together from fragments is a chain: it is copied into one buffer of lwIP's
  // heap, which then stands in for the chain.
  if (nb->p->next != nullptr) {
    struct pbuf *whole = pbuf_clone(PBUF_RAW, PBUF_RAM, nb->p);
    if (whole == nullptr) {
      netbuf_delete(nb);
      lwiploans::unlend(loan);
      return -1;
    }
    pbuf_free(nb->p);
    nb->p = nb->ptr = whole;
  }
  lwiploans::holdNetbuf(loan, nb);
  fromNetbuf(nb, from);
  *data = nb->p->payload;
  *lent = lwiploans::handleOf(loan);
  return nb->p->len;
}

bool releaseLent(void *lent) { return lwiploans::release(lent); }

bool atHand(int fd) { return lwiploans::hasHeld(fd) || lwippriv::readable(fd); }

int waitReady(WaitItem *items, int count, int64_t timeoutUs) {
  fd_set r, w, x;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&x);
  int maxfd = -1;
  for (int i = 0; i < count; ++i) {
    int fd = items[i].fd;
    if (!validFd(fd)) return -1;
    if (items[i].wantRead) FD_SET(fd, &r);
    if (items[i].wantWrite) FD_SET(fd, &w);
    if (items[i].wantExcept) FD_SET(fd, &x);
    if (fd > maxfd) maxfd = fd;
  }
  struct timeval tv, *limit = nullptr;
  if (timeoutUs >= 0) {
    tv.tv_sec = static_cast<long>(timeoutUs / 1000000);
    tv.tv_usec = static_cast<long>(timeoutUs % 1000000);
    limit = &tv;
  }
  int got = lwip_select(maxfd + 1, &r, &w, &x, limit);
  if (got < 0) return -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    int fd = items[i].fd;
    items[i].read = items[i].wantRead && FD_ISSET(fd, &r);
    items[i].write = items[i].wantWrite && FD_ISSET(fd, &w);
    items[i].except = items[i].wantExcept && FD_ISSET(fd, &x);
    if (items[i].read || items[i].write || items[i].except) ++ready;
  }
  return ready;
}

bool startThread(const char *name, void (*fn)(void *), void *arg, int stackBytes, int priority) {
  // sys_arch stops the system when it cannot make a thread.
  sys_thread_new(name, fn, arg, stackBytes, priority);
  return true;
}

void blockForever() {
  sys_sem_t sem;
  if (sys_sem_new(&sem, 0) != ERR_OK) {
    for (;;) sys_msleep(0x7fffffff);
  }
  for (;;) sys_arch_sem_wait(&sem, 0);
}

Counters counters() {
  Counters c{};
  c.pbufsInUse = lwip_stats.memp[MEMP_PBUF_POOL]->used;
  c.netbufsInUse = lwip_stats.memp[MEMP_NETBUF]->used;
  c.socketsOpen = lwip_stats.memp[MEMP_NETCONN]->used;
  c.poolErrors = lwip_stats.mem.err;
  for (int i = 0; i < MEMP_MAX; ++i) c.poolErrors += lwip_stats.memp[i]->err;
  c.lentOut = lwiploans::lentOut();
  c.badReleases = lwiploans::badReleases();
  c.framesDropped = lwip_stats.link.drop;
  c.connectionsRefused = lwipport_connections_refused();
  return c;
}

}  // namespace lwiplink
