// The lower half of the hosted port: plain values in, Linux socket calls out.
#include "oslink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace oslink {
namespace {

constexpr int kMaxWaitItems = 64;

// Bumped by every close: a closed descriptor leaves every epoll set by itself, and
// its number may come back for a new socket, so a thread's record of what its set
// holds is stale after any close.
std::atomic<uint64_t> closes{0};

Error fromErrno(int e) {
  switch (e) {
    case EAGAIN: return Error::kAgain;
    case EBADF: return Error::kBadDescriptor;
    case EINVAL: return Error::kInvalid;
    case EAFNOSUPPORT: return Error::kFamilyNotSupported;
    case EPROTONOSUPPORT: return Error::kFamilyNotSupported;
    case EADDRINUSE: return Error::kAddressInUse;
    case EADDRNOTAVAIL: return Error::kAddressNotAvailable;
    case ECONNRESET: return Error::kConnectionReset;
    case ECONNABORTED: return Error::kConnectionAborted;
    case EPIPE: return Error::kBrokenPipe;
    case ENOTCONN: return Error::kNotConnected;
    case ENOBUFS: return Error::kNoBuffers;
    case ENOMEM: return Error::kNoBuffers;
    case EMSGSIZE: return Error::kTooBig;
    default: return Error::kOther;
  }
}

int fail(Error *err) {
  *err = fromErrno(errno);
  return -1;
}

// Renders an endpoint as a Linux socket address; returns its length, or 0 for a
// version that is neither 4 nor 6.
socklen_t toLinux(const Endpoint &ep, sockaddr_storage *ss) {
  std::memset(ss, 0, sizeof *ss);
  if (ep.version == 4) {
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    std::memcpy(&sin->sin_addr, ep.address, 4);
    return sizeof *sin;
  }
  if (ep.version == 6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ep.port);
    sin6->sin6_flowinfo = htonl(ep.flowinfo);
    std::memcpy(&sin6->sin6_addr, ep.address, 16);
    sin6->sin6_scope_id = ep.scope;
    return sizeof *sin6;
  }
  return 0;
}

// Reads a Linux socket address into an endpoint; false for any other family.
bool fromLinux(const sockaddr_storage &ss, Endpoint *ep) {
  std::memset(ep, 0, sizeof *ep);
  if (ss.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    ep->version = 4;
    ep->port = ntohs(sin->sin_port);
    std::memcpy(ep->address, &sin->sin_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    ep->version = 6;
    ep->port = ntohs(sin6->sin6_port);
    ep->flowinfo = ntohl(sin6->sin6_flowinfo);
    std::memcpy(ep->address, &sin6->sin6_addr, 16);
    ep->scope = sin6->sin6_scope_id;
    return true;
  }
  return false;
}

// The descriptor that wakes every wait: readable from wakeWaiters() until
// rearmWaits() drains it.
int wakeFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int openSocket(int version, Kind kind, Error *err) {
  int domain;
  if (version == 4) {
    domain = AF_INET;
  } else if (version == 6) {
    domain = AF_INET6;
  } else {
    *err = Error::kFamilyNotSupported;
    return -1;
  }
  int type = kind == Kind::kStream ? SOCK_STREAM : SOCK_DGRAM;
  int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(err);
  int on = 1;
  // Without V6ONLY an IPv6 socket on a port would also take the IPv4 traffic of
  // that port, and the IPv4 task's bind would collide with it.
  if ((version == 6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) ||
      (kind == Kind::kStream && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return fail(err);
  }
  return fd;
}

int bindSocket(int fd, const Endpoint &local, Error *err) {
  sockaddr_storage ss;
  socklen_t len = toLinux(local, &ss);
  if (len == 0) {
    *err = Error::kFamilyNotSupported;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) return fail(err);
  return 0;
}

int listenSocket(int fd, int backlog, Error *err) {
  // A connection that the select saw may be gone before accept; a listener that
  // does not block turns that into a failed accept instead of a hang.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(err);
  if (::listen(fd, backlog) < 0) return fail(err);
  return 0;
}

int acceptSocket(int fd, Endpoint *peer, Error *err) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int s;
  do {
    s = ::accept4(fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return fail(err);
  if (!fromLinux(ss, peer)) {
    ::close(s);
    *err = Error::kFamilyNotSupported;
    return -1;
  }
  // The tasks write whole echoes and blocks; holding back a short tail until the
  // peer's delayed acknowledgement only stalls them.
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

long receive(int fd, void *buf, size_t len, Error *err) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err);
  return n;
}

long receiveFrom(int fd, void *buf, size_t len, Endpoint *from, Error *err) {
  sockaddr_storage ss;
  socklen_t sslen;
  ssize_t n;
  do {
    sslen = sizeof ss;
    n = ::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&ss), &sslen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err);
  if (!fromLinux(ss, from)) {
    *err = Error::kFamilyNotSupported;
    return -1;
  }
  return n;
}

long sendAll(int fd, const void *buf, size_t len, Error *err) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long sendTo(int fd, const void *buf, size_t len, const Endpoint &to, Error *err) {
  sockaddr_storage ss;
  socklen_t sslen = toLinux(to, &ss);
  if (sslen == 0) {
    *err = Error::kFamilyNotSupported;
    return -1;
  }
  ssize_t n;
  do {
    n = ::sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), sslen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err);
  return n;
}

void closeSocket(int fd) {
  ::close(fd);
  closes.fetch_add(1, std::memory_order_release);
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

namespace {

// The epoll set of one thread, kept from one wait to the next. A task waits on the
// same few sockets pass after pass, so the set changes only when a session comes
// or goes, and a wait is one epoll_wait instead of a poll that hooks into, and
// unhooks from, the wait queue of every socket each time.
struct WaitSet {
  int epfd = -1;
  uint64_t closesSeen = 0;
  int count = 0;  // entries in fds/events
  int fds[kMaxWaitItems];
  uint32_t events[kMaxWaitItems];

  ~WaitSet() {
    if (epfd >= 0) ::close(epfd);
  }

  // Makes the set hold exactly the `n` descriptors in want/wantEvents; false with
  // *err set when a descriptor cannot be added.
  bool update(const int *want, const uint32_t *wantEvents, int n, Error *err) {
    const uint64_t seen = closes.load(std::memory_order_acquire);
    if (epfd < 0 || seen != closesSeen) {
      if (epfd >= 0) ::close(epfd);
      epfd = ::epoll_create1(EPOLL_CLOEXEC);
      if (epfd < 0) {
        fail(err);
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = -1;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd(), &ev) < 0) {
        fail(err);
        ::close(epfd);
        epfd = -1;
        return false;
      }
      count = 0;
      closesSeen = seen;
    }
    // Drop what is no longer wanted, then add or change the rest.
    for (int i = 0; i < count;) {
      bool kept = false;
      for (int j = 0; j < n && !kept; ++j) kept = want[j] == fds[i];
      if (kept) {
        ++i;
        continue;
      }
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, fds[i], nullptr);
      fds[i] = fds[count - 1];
      events[i] = events[count - 1];
      --count;
    }
    for (int j = 0; j < n; ++j) {
      int i = 0;
      while (i < count && fds[i] != want[j]) ++i;
      if (i < count && events[i] == wantEvents[j]) continue;
      epoll_event ev{};
      ev.events = wantEvents[j];
      ev.data.fd = want[j];
      if (::epoll_ctl(epfd, i < count ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, want[j], &ev) < 0) {
        fail(err);
        // The set no longer matches the record; start afresh next time.
        ::close(epfd);
        epfd = -1;
        return false;
      }
      if (i == count) {
        fds[count] = want[j];
        ++count;
      }
      events[i] = wantEvents[j];
    }
    return true;
  }
};

thread_local WaitSet tlsWaitSet;

// epoll_wait with a limit in nanoseconds (negative: none). Falls back to whole
// milliseconds, rounded up, where the finer call is missing.
int epollWait(int epfd, epoll_event *events, int max, int64_t timeoutNs) {
  static std::atomic<bool> noPwait2{false};
  if (!noPwait2.load(std::memory_order_relaxed)) {
    timespec ts, *limit = nullptr;
    if (timeoutNs >= 0) {
      ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
      ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
      limit = &ts;
    }
    int n = ::epoll_pwait2(epfd, events, max, limit, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    noPwait2.store(true, std::memory_order_relaxed);
  }
  int ms = timeoutNs < 0 ? -1
           : timeoutNs >= int64_t{1000000} * 0x7fffffff
               ? 0x7fffffff
               : static_cast<int>((timeoutNs + 999999) / 1000000);
  return ::epoll_wait(epfd, events, max, ms);
}

}  // namespace

int waitReady(WaitItem *items, int count, int64_t timeoutNs, Error *err) {
  if (count < 0 || count >= kMaxWaitItems) {
    *err = Error::kInvalid;
    return -1;
  }
  // One entry per descriptor, with the union of what is asked of it.
  int fds[kMaxWaitItems];
  uint32_t wanted[kMaxWaitItems];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t ev = (items[i].wantRead ? EPOLLIN : 0u) | (items[i].wantWrite ? EPOLLOUT : 0u) |
                        (items[i].wantExcept ? EPOLLPRI : 0u);
    int k = 0;
    while (k < n && fds[k] != items[i].fd) ++k;
    if (k == n) {
      if (items[i].fd < 0) {
        *err = Error::kBadDescriptor;
        return -1;
      }
      fds[n] = items[i].fd;
      wanted[n] = 0;
      ++n;
    }
    wanted[k] |= ev;
  }
  WaitSet &set = tlsWaitSet;
  if (!set.update(fds, wanted, n, err)) return -1;

  epoll_event events[kMaxWaitItems];
  const int64_t deadline = timeoutNs < 0 ? 0 : nowNs() + timeoutNs;
  int got;
  for (;;) {
    int64_t left = -1;
    if (timeoutNs >= 0) {
      left = deadline - nowNs();
      if (left < 0) left = 0;
    }
    got = epollWait(set.epfd, events, kMaxWaitItems, left);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) return fail(err);
  uint32_t seen[kMaxWaitItems] = {};
  for (int e = 0; e < got; ++e) {
    if (events[e].data.fd == -1) {
      *err = Error::kCancelled;
      return -1;
    }
    for (int k = 0; k < n; ++k)
      if (fds[k] == events[e].data.fd) seen[k] |= events[e].events;
  }
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    int k = 0;
    while (fds[k] != items[i].fd) ++k;
    const uint32_t r = seen[k];
    // A hang-up or an error makes a socket readable and writable: the next
    // receive or send reports it.
    items[i].read = items[i].wantRead && (r & (EPOLLIN | EPOLLHUP | EPOLLERR));
    items[i].write = items[i].wantWrite && (r & (EPOLLOUT | EPOLLHUP | EPOLLERR));
    items[i].except = items[i].wantExcept && (r & EPOLLPRI);
    if (items[i].read || items[i].write || items[i].except) ++ready;
  }
  return ready;
}

void wakeWaiters() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd(), &one, sizeof one);
  (void)n;
}

void rearmWaits() {
  uint64_t value;
  ssize_t n = ::read(wakeFd(), &value, sizeof value);
  (void)n;
}

const char *errorName(Error err) {
  switch (err) {
    case Error::kNone: return "none";
    case Error::kAgain: return "again";
    case Error::kBadDescriptor: return "bad descriptor";
    case Error::kInvalid: return "invalid";
    case Error::kFamilyNotSupported: return "family not supported";
    case Error::kAddressInUse: return "address in use";
    case Error::kAddressNotAvailable: return "address not available";
    case Error::kConnectionReset: return "connection reset";
    case Error::kConnectionAborted: return "connection aborted";
    case Error::kBrokenPipe: return "broken pipe";
    case Error::kNotConnected: return "not connected";
    case Error::kNoBuffers: return "no buffers";
    case Error::kTooBig: return "too big";
    case Error::kCancelled: return "cancelled";
    case Error::kOther: return "other";
  }
  return "unknown";
}

}  // namespace oslink
