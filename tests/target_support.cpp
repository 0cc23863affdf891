// Loopback clients for the tests; see target_support.h.
#include "target_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace testnet {
namespace {

using Clock = std::chrono::steady_clock;

// The loopback address of `version` as text; any version other than 6 gives IPv4.
const char *loopback(int version) { return version == 6 ? "::1" : "127.0.0.1"; }

// The socket address of `address` (IPv4 or IPv6 text) and `port`; its length, or
// 0 when the text is neither.
socklen_t endpoint(const char *address, uint16_t port, sockaddr_storage *ss) {
  // Zeroed so that fields left unset, such as the IPv6 flow label and scope, are 0.
  std::memset(ss, 0, sizeof *ss);
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
  // IPv6 text is tried first; IPv4 text does not parse as IPv6 and falls through to the AF_INET
  // attempt.
  if (::inet_pton(AF_INET6, address, &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    return sizeof *sin6;
  }
  auto *sin = reinterpret_cast<sockaddr_in *>(ss);
  if (::inet_pton(AF_INET, address, &sin->sin_addr) != 1) return 0;
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  return sizeof *sin;
}

// Waits for `events` on the socket until the deadline; true if they came.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so a poll that is retried after EINTR gets
    // only what remains, and a deadline already passed gives false.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Any reported event counts, including an error or hang-up that poll reports without being
    // asked; the caller's next call finds out which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Fd::~Fd() { reset(); }

Fd &Fd::operator=(Fd &&other) noexcept {
  // A move onto itself would otherwise close the descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd udpSocket(int version, uint16_t port) { return udpSocketAt(loopback(version), port); }

Fd udpSocketAt(const char *address, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = endpoint(address, port, &ss);
  if (len == 0) return Fd();
  Fd s(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A socket that cannot be bound is closed, so the caller gets an invalid Fd.
  if (s.valid() && ::bind(s.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0) s.reset();
  return s;
}

bool udpExchange(const Fd &s, int version, uint16_t port, const std::string &payload,
                 std::string *reply, int ms) {
  return udpExchangeWith(s, loopback(version), port, payload, reply, ms);
}

bool udpExchangeWith(const Fd &s, const char *address, uint16_t port, const std::string &payload,
                     std::string *reply, int ms) {
  sockaddr_storage ss;
  socklen_t len = endpoint(address, port, &ss);
  // A short send counts as a failure, as does an address that does not parse.
  if (len == 0 ||
      ::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&ss),
               len) != static_cast<ssize_t>(payload.size()))
    return false;
  if (!waitFor(s.get(), POLLIN, Clock::now() + std::chrono::milliseconds(ms))) return false;
  // 65536 bytes hold any UDP datagram; recv returns the datagram's length, which may be 0.
  char buf[65536];
  ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
  if (n < 0) return false;
  reply->assign(buf, static_cast<size_t>(n));
  return true;
}

Fd tcpConnect(int version, uint16_t port, int ms) {
  return tcpConnectTo(loopback(version), port, ms);
}

Fd tcpConnectTo(const char *address, uint16_t port, int ms) {
  sockaddr_storage ss;
  socklen_t len = endpoint(address, port, &ss);
  if (len == 0) return Fd();
  // Non-blocking, so the connect is bounded by `ms`; the socket stays non-blocking afterwards,
  // which is why sendAll handles EAGAIN and readUpTo polls before each recv.
  Fd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return s;
  if (::connect(s.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0) {
    if (errno != EINPROGRESS ||
        !waitFor(s.get(), POLLOUT, Clock::now() + std::chrono::milliseconds(ms)))
      return Fd();
    int err = 0;
    socklen_t errlen = sizeof err;
    // After POLLOUT, SO_ERROR gives the outcome of the connect; a refused connection shows here.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &errlen) < 0 || err != 0) return Fd();
  }
  return s;
}

void setResetOnClose(const Fd &s) {
  // Linger on with a time of 0 makes close send a reset.
  linger l{1, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool sendAll(const Fd &s, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  // One fixed 20 s bound for the whole write, however long it is.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (len > 0) {
    ssize_t n = ::send(s.get(), p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && waitFor(s.get(), POLLOUT, deadline)) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

size_t readUpTo(const Fd &s, void *buf, size_t len, int ms) {
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (got < len && waitFor(s.get(), POLLIN, deadline)) {
    ssize_t n = ::recv(s.get(), p + got, len - got, 0);
    // A recv that finds nothing after poll reported the socket ready is retried until the
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool closedByPeer(const Fd &s, int ms) {
  if (!waitFor(s.get(), POLLIN, Clock::now() + std::chrono::milliseconds(ms))) return false;
  char c;
  ssize_t n;
  do {
    n = ::recv(s.get(), &c, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A reset counts as closed; any byte received first gives false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool silentFor(const Fd &s, int ms) {
  return !waitFor(s.get(), POLLIN, Clock::now() + std::chrono::milliseconds(ms));
}

std::string echoThrough(const Fd &s, const std::string &data, int ms) {
  // Writing on its own thread keeps a long echo from stalling while both directions' buffers are
  // full; the writer is joined before `data` and `s` go out of scope.
  std::thread writer([&s, &data] { sendAll(s, data.data(), data.size()); });
  std::string back(data.size(), '\0');
  back.resize(readUpTo(s, back.data(), back.size(), ms));
  writer.join();
  return back;
}

uint16_t localPort(const Fd &s) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len) < 0) return 0;
  // The port is taken from the record that matches the family getsockname reports.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

}  // namespace testnet
