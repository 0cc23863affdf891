// Linux-side clients for the tests of the ports and the target tasks: on loopback,
// or at a given address (the Linux end of the lwIP port's TAP device). Plain
// values only: the tests that include this header also see "stack/stack.h", and
// Linux's socket headers stay in target_support.cpp. Every wait is bounded.
#ifndef TESTS_TARGET_SUPPORT_H
#define TESTS_TARGET_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testnet {

// A Linux socket descriptor, closed when the holder goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_;
};

// Loopback of IP version 4 (127.0.0.1) or 6 (::1).
// A UDP socket bound to the loopback's port `port` (0: any).
Fd udpSocket(int version, uint16_t port = 0);
// Sends `payload` to the loopback's port and waits at most `ms` for one datagram
// back; false on a send failure or when nothing came.
bool udpExchange(const Fd &s, int version, uint16_t port, const std::string &payload,
                 std::string *reply, int ms);
// A TCP connection to the loopback's port, or an invalid Fd.
Fd tcpConnect(int version, uint16_t port, int ms);

// The same at an address given as IPv4 or IPv6 text: a UDP socket bound there,
// an exchange with that address's port, a TCP connection to it.
Fd udpSocketAt(const char *address, uint16_t port = 0);
bool udpExchangeWith(const Fd &s, const char *address, uint16_t port, const std::string &payload,
                     std::string *reply, int ms);
Fd tcpConnectTo(const char *address, uint16_t port, int ms);

// Makes a later close reset the connection instead of ending it in order.
void setResetOnClose(const Fd &s);
bool sendAll(const Fd &s, const void *data, size_t len);
// Reads until `len` bytes have come, the peer has closed, or `ms` has passed;
// returns the bytes read.
size_t readUpTo(const Fd &s, void *buf, size_t len, int ms);
// True when the peer ends the connection (end of stream or reset) within `ms`
// without sending anything first.
bool closedByPeer(const Fd &s, int ms);
// True when nothing at all arrives within `ms`.
bool silentFor(const Fd &s, int ms);
// Writes `data` on one thread while reading on this one; returns what came back
// within `ms` (as much as `data` is long at most).
std::string echoThrough(const Fd &s, const std::string &data, int ms);
// The local port of a socket.
uint16_t localPort(const Fd &s);

}  // namespace testnet

#endif  // TESTS_TARGET_SUPPORT_H
