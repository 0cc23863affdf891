// The lower half of the Linux port: plain values in, Linux socket calls out.
// The waits are in linuxwait.cpp.
#include "linuxlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "linuxlinkpriv.h"

namespace linuxlink {

// Maps a Linux error number to the port's reason. Some numbers share a reason: EAFNOSUPPORT and
// EPROTONOSUPPORT both give kFamilyNotSupported, and ENOBUFS and ENOMEM both give kNoBuffers. Any
// number not listed gives kOther.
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

// Reads errno as it stands, so it must run straight after the failing call. That is why openSocket
// saves errno across its close.
int fail(Error *err) {
  *err = fromErrno(errno);
  return -1;
}

// Renders an endpoint as a Linux socket address; returns its length, or 0 for a

namespace {

// version that is neither 4 nor 6.
socklen_t toLinux(const Endpoint &ep, sockaddr_storage *ss) {
  // Zeroing first leaves the padding and any field that is not set explicitly at zero.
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
    // The flow label goes out in network order, while the scope id is copied as it is.
    sin6->sin6_flowinfo = htonl(ep.flowinfo);
    std::memcpy(&sin6->sin6_addr, ep.address, 16);
    sin6->sin6_scope_id = ep.scope;
    return sizeof *sin6;
  }
  return 0;
}

// Reads a Linux socket address into an endpoint; false for any other family.
bool fromLinux(const sockaddr_storage &ss, Endpoint *ep) {
  // Clearing the whole endpoint leaves flowinfo and scope at zero for IPv4, and the address bytes
  // past the first four at zero as well.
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

}  // namespace

// Only versions 4 and 6 are accepted. Any other version fails with kFamilyNotSupported before a
// descriptor exists.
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
  // SOCK_CLOEXEC keeps the descriptor out of any program started through exec.
  int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(err);
  int on = 1;
  // Without V6ONLY an IPv6 socket on a port would also take the IPv4 traffic of
  // that port, and the IPv4 task's bind would collide with it.
  if ((version == 6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) ||
      (kind == Kind::kStream && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)) {
    // close may overwrite errno, so the setsockopt failure is restored before fail() reads it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return fail(err);
  }
  return fd;
}

int bindSocket(int fd, const Endpoint &local, Error *err) {
  sockaddr_storage ss;
  // A length of 0 is toLinux's sign of an unsupported version, so bind is never called with it.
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
  // The current flags are read and combined with O_NONBLOCK, so other file status flags stay set.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(err);
  if (::listen(fd, backlog) < 0) return fail(err);
  return 0;
}

int acceptSocket(int fd, Endpoint *peer, Error *err) {
  sockaddr_storage ss;
  // len is both the size of the buffer offered and the size of the address returned.
  socklen_t len = sizeof ss;
  int s;
  do {
    s = ::accept4(fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return fail(err);
  // A peer of another family cannot be expressed as an endpoint, so the new connection is closed
  // rather than left open with no owner.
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

// Retries after signals. It returns 0 when the peer has shut down its side in order.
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
    // recvfrom overwrites sslen, so it is reset before every retry.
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

// Loops over partial sends. For example, with len 1000 and a first send of 600, the next pass
// sends the remaining 400 from p+600. A len of 0 returns 0 without calling send. MSG_NOSIGNAL
// turns a closed connection into kBrokenPipe instead of SIGPIPE.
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

// A single sendto for the whole datagram, retried only when a signal interrupts it. It returns the
// count that Linux reports.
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

// noteClose runs after close, so each thread's wait set is rebuilt before its next wait. A reused
// descriptor number is then never mistaken for the old socket.
void closeSocket(int fd) {
  ::close(fd);
  noteClose();
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

// Every enumerator has a case. "unknown" is returned only for a value outside the enumeration,
// such as one cast from an integer.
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

}  // namespace linuxlink
