// netref: the reference peers of the network benchmarks. Each mode does the same
// exchange as one of the kit's programs or tasks with plain system calls and
// nothing else, so that a figure of ours can be read next to what the machine
// allows for that exchange.
//
//   netref udpecho  ADDR PORT          UDP echo server
//   netref tcpecho  ADDR PORT          TCP echo server, at most 1500 bytes a read
//   netref source   ADDR PORT          data source: 4-byte native-order count, then that many bytes
//   netref sink     ADDR PORT          data sink: reads and discards
//   netref sweep    ADDR PORT [N]      the UDP size sweep, 1..1468, N sweeps (default: for ever)
//   netref recv     ADDR PORT [N]      asks for 46720-byte blocks, N blocks (default: for ever)
//   netref send     ADDR PORT [N]      writes 8192-byte blocks, N blocks, then waits for the close
//   netref echoload ADDR PORT [BYTES [WRITE [INFLIGHT]]]
//                                      WRITE-byte writes (default 8192) to a TCP echo, at
//                                      most INFLIGHT bytes (default 1 MiB) not yet echoed
//
// ADDR is a numeric IPv4 or IPv6 address. Servers serve one connection at a time,
// one after the other, until killed. Clients run until their count is done or
// until killed; the sweep prints "Test loop passed - resetting" after each sweep
// (flushed) exactly as sizesweep does, so both are timed the same way. Failures
// print one line on standard error and end the program with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Address {
  sockaddr_storage ss;
  socklen_t len;
};

bool parseAddress(const char *text, const char *port, Address *out) {
  std::memset(out, 0, sizeof *out);
  const uint16_t p = static_cast<uint16_t>(std::strtoul(port, nullptr, 0));
  auto *sin = reinterpret_cast<sockaddr_in *>(&out->ss);
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out->ss);
  if (::inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(p);
    out->len = sizeof *sin;
    return true;
  }
  if (::inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(p);
    out->len = sizeof *sin6;
    return true;
  }
  return false;
}

int die(const char *what) {
  std::fprintf(stderr, "netref: %s (%d)\n", what, errno);
  return 1;
}

const sockaddr *sa(const Address &a) { return reinterpret_cast<const sockaddr *>(&a.ss); }

// A bound socket of the address's family; -1 on failure (reported).
int openBound(const Address &a, int type) {
  const int fd = ::socket(a.ss.ss_family, type, 0);
  if (fd < 0) return die("socket"), -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, sa(a), a.len) < 0) return die("bind"), ::close(fd), -1;
  if (type == SOCK_STREAM && ::listen(fd, 1) < 0) return die("listen"), ::close(fd), -1;
  return fd;
}

// A connected socket; -1 on failure (reported).
int openConnected(const Address &a, int type) {
  const int fd = ::socket(a.ss.ss_family, type, 0);
  if (fd < 0) return die("socket"), -1;
  if (type == SOCK_DGRAM) {
    // As the sweep does: a wildcard local address, a port the system picks.
    Address local;
    std::memset(&local, 0, sizeof local);
    local.ss.ss_family = a.ss.ss_family;
    local.len = a.len;
    if (::bind(fd, sa(local), local.len) < 0) return die("bind"), ::close(fd), -1;
    return fd;
  }
  if (::connect(fd, sa(a), a.len) < 0) return die("connect"), ::close(fd), -1;
  return fd;
}

// Accepts the next connection, with small-write delays off as the Linux port
// sets them on its accepted sockets.
int acceptOne(int listener) {
  int c;
  do {
    c = ::accept(listener, nullptr, nullptr);
  } while (c < 0 && errno == EINTR);
  if (c >= 0) {
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return c;
}

bool sendAll(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int udpEcho(const Address &a) {
  const int fd = openBound(a, SOCK_DGRAM);
  if (fd < 0) return 1;
  static char buf[65536];
  for (;;) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return die("recvfrom");
    }
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
  }
}

int tcpEcho(const Address &a) {
  const int listener = openBound(a, SOCK_STREAM);
  if (listener < 0) return 1;
  char buf[1500];
  for (;;) {
    const int c = acceptOne(listener);
    if (c < 0) return die("accept");
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(c, buf, static_cast<size_t>(n))) break;
    }
    ::close(c);
  }
}

int source(const Address &a) {
  const int listener = openBound(a, SOCK_STREAM);
  if (listener < 0) return 1;
  static char block[1 << 16];
  for (size_t k = 0; k < sizeof block; ++k) block[k] = static_cast<char>(k);
  for (;;) {
    const int c = acceptOne(listener);
    if (c < 0) return die("accept");
    for (;;) {
      uint32_t count;
      if (::recv(c, &count, sizeof count, MSG_WAITALL) != sizeof count) break;
      bool ok = true;
      while (ok && count > 0) {
        const uint32_t n = count < sizeof block ? count : sizeof block;
        ok = sendAll(c, block, n);
        count -= n;
      }
      if (!ok) break;
    }
    ::close(c);
  }
}

int sink(const Address &a) {
  const int listener = openBound(a, SOCK_STREAM);
  if (listener < 0) return 1;
  static char buf[1 << 16];
  for (;;) {
    const int c = acceptOne(listener);
    if (c < 0) return die("accept");
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
}

int sweep(const Address &a, long sweeps) {
  constexpr int kSmallest = 1, kLargest = 1468, kBufferSize = 1500;
  const int fd = openConnected(a, SOCK_DGRAM);
  if (fd < 0) return 1;
  static uint8_t ramp[256 + kLargest];
  static uint8_t data[kBufferSize];
  for (size_t i = 0; i < sizeof ramp; ++i) ramp[i] = static_cast<uint8_t>(i);
  for (long done = 0; sweeps <= 0 || done < sweeps; ++done) {
    for (int size = kSmallest; size <= kLargest; ++size) {
      const uint8_t *pattern = ramp + (size & 0xFF);
      std::memcpy(data, pattern, size);
      if (::sendto(fd, data, size, 0, sa(a), a.len) < 0) return die("sendto");
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      timeval limit = {1, 0};
      if (::select(fd + 1, &readable, nullptr, nullptr, &limit) != 1) return die("select");
      if (::recv(fd, data, kBufferSize, 0) != size || std::memcmp(data, pattern, size) != 0)
        return die("reply");
    }
    std::puts("Test loop passed - resetting");
    std::fflush(stdout);
  }
  return 0;
}

// The client of the data source (recv: asks for a 46720-byte block and reads it
// whole, again and again) or of the data sink (send: writes 8192-byte blocks,
// then waits for the sink to close): `blocks` blocks, for ever when 0 or less.
int blockClient(const Address &a, long blocks, bool receive) {
  const uint32_t size = receive ? 46720 : 8192;
  const int fd = openConnected(a, SOCK_STREAM);
  if (fd < 0) return 1;
  static char data[46720];
  for (long done = 0; blocks <= 0 || done < blocks; ++done) {
    if (!receive) {
      if (::send(fd, data, size, MSG_NOSIGNAL) < 0) return die("send");
      continue;
    }
    // The request is the block size in this machine's byte order.
    if (::send(fd, &size, sizeof size, MSG_NOSIGNAL) != sizeof size) return die("send");
    for (uint32_t received = 0; received < size;) {
      const ssize_t n = ::recv(fd, data + received, size - received, 0);
      if (n <= 0) return die("recv");
      received += static_cast<uint32_t>(n);
    }
  }
  if (!receive) {
    // Done only when the sink has taken everything and closed its side.
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}

int echoLoad(const Address &a, long long bytes, size_t write, long long inFlight) {
  constexpr size_t kMaxWrite = 1 << 16;
  if (write == 0 || write > kMaxWrite || inFlight < static_cast<long long>(write)) {
    std::fprintf(stderr, "netref: echoload writes 1..%zu bytes, no more than it keeps in flight\n",
                 kMaxWrite);
    return 2;
  }
  const int fd = openConnected(a, SOCK_STREAM);
  if (fd < 0) return 1;
  static char out[kMaxWrite];
  static char in[1 << 16];
  long long sent = 0, received = 0;
  while (bytes <= 0 || received < bytes) {
    const bool more =
        (bytes <= 0 || sent < bytes) && sent - received + static_cast<long long>(write) <= inFlight;
    pollfd p = {fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return die("poll");
    }
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
      if (n == 0) return die("closed");
      if (n > 0) received += n;
    }
    if (more && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, out, write, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return die("send");
      if (n > 0) sent += n;
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Address a;
  if (argc < 4 || !parseAddress(argv[2], argv[3], &a)) {
    std::fprintf(stderr, "Usage: netref MODE ADDR PORT [COUNT]\n");
    return 2;
  }
  const char *mode = argv[1];
  const long long count = argc > 4 ? std::strtoll(argv[4], nullptr, 0) : 0;
  const long long write = argc > 5 ? std::strtoll(argv[5], nullptr, 0) : 8192;
  const long long inFlight = argc > 6 ? std::strtoll(argv[6], nullptr, 0) : 1 << 20;
  if (!std::strcmp(mode, "udpecho")) return udpEcho(a);
  if (!std::strcmp(mode, "tcpecho")) return tcpEcho(a);
  if (!std::strcmp(mode, "source")) return source(a);
  if (!std::strcmp(mode, "sink")) return sink(a);
  if (!std::strcmp(mode, "sweep")) return sweep(a, static_cast<long>(count));
  if (!std::strcmp(mode, "recv")) return blockClient(a, static_cast<long>(count), true);
  if (!std::strcmp(mode, "send")) return blockClient(a, static_cast<long>(count), false);
  if (!std::strcmp(mode, "echoload"))
    return echoLoad(a, count, write > 0 ? static_cast<size_t>(write) : 0, inFlight);
  std::fprintf(stderr, "netref: unknown mode %s\n", mode);
  return 2;
}
