// The command line, socket set-up and reporting that the four host clients
// share: target address and number parsing, the shared failure messages, the
// owning holders for the socket and the buffer, and the progress countdown and
// throughput line of recv and send.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace client {

// How one program lays out its positional arguments.
struct Layout {
  const char* program;    // the name to use when argv[0] is missing
  const char* arguments;  // usage text after the name, e.g. "ip-addr [port]"
  int update_arg;         // index of the update argument, 0 when there is none
  int port_arg;           // index of the port argument
  uint16_t default_port;
};

// A command line after parsing. The pointers point into argv.
struct Target {
  const char* name;  // the invocation name, exactly as typed
  const char* host;  // argument 1, exactly as typed, for the banners
  union {
    sockaddr_in addr;    // an IPv4 target, port in network order
    sockaddr_in6 addr6;  // an IPv6 target; both begin with the family
  };
  uint16_t port;   // the port in host order, for the banners
  int32_t update;  // the report interval; 1 when not given

  int family() const { return addr.sin_family; }
  const sockaddr* endpoint() const { return reinterpret_cast<const sockaddr*>(&addr); }
  socklen_t endpoint_size() const {
    return family() == AF_INET6 ? sizeof addr6 : static_cast<socklen_t>(sizeof addr);
  }
};

// Converts dotted-quad IPv4 text into *out. Returns false for anything else
// (a short form such as 1.2.3, an octet above 255, a host name).
bool parse_address(const char* text, in_addr* out);

// Converts IPv6 text into *out (family, address and scope; the port is left
// alone). A link-local address may carry a zone after a %, an interface's
// name or number (fe80::1%kit0, fe80::1%2). Returns false for anything else:
// not IPv6, an unknown zone, a zone on an address that is not link-local.
bool parse_address6(const char* text, sockaddr_in6* out);

// The target's address and port as the banners write them: 10.0.0.2:7, and an
// IPv6 address in brackets, [fd00::2]:7. The address is argument 1 as typed.
std::string endpoint_text(const Target& target);

// Converts a port with automatic base (0x50 is 80, 010 is 8) and keeps its low
// 16 bits without a range check: 65543 becomes 7 and -1 becomes 65535. Text
// without digits gives 0.
uint16_t parse_port(const char* text);

// Converts a report interval with automatic base. Values beyond the 32-bit
// range are held at its ends, so a long of any width gives the same result.
int32_t parse_update(const char* text);

// Reads the command line in the order argument count, target address,
// numbers. Returns true and fills *out on success. Otherwise prints the usage
// text (too few arguments) or the invalid-address message to err and returns
// false; the program then exits with status 1.
bool parse_command_line(int argc, char** argv, const Layout& layout, Target* out,
                        std::FILE* err = stderr);

// Prints "<name>: <what> (<err>)" and a line end to standard error.
void report_error(const char* name, const char* what, int err);

// Owns a socket descriptor and closes it when it goes out of scope.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Owns a zero-filled heap block and frees it when it goes out of scope.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : data_(static_cast<uint8_t*>(std::calloc(size, 1))) {}
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return data_; }
  bool valid() const { return data_ != nullptr; }

 private:
  uint8_t* data_;
};

// Creates a UDP socket of the target's family bound to the wildcard address
// and a port the system chooses, so that replies come back to it. On failure
// prints "failed socket" or "failed bind" with errno and returns an invalid
// Socket, having closed whatever it created.
Socket open_udp(const char* name, const Target& target);

// Creates a TCP socket connected to the target. On failure prints "failed
// socket" or "failed connect" with errno and returns an invalid Socket, having
// closed whatever it created.
Socket open_tcp(const char* name, const Target& target);

// Waits at most one second for fd to become readable, with a limit set afresh
// for each call. Returns true when it is; false on time-out, on a select error
// and for a descriptor beyond what an fd_set holds.
bool wait_readable_1s(int fd);

// Decides which blocks are reported. The count starts at the interval, drops
// by one per block and a block is reported when it reaches zero, after which it
// starts again at the interval: with 3 that is blocks 3, 6, 9 and so on. An
// interval of 0 or less would come back to zero only after 2^32 blocks, so in
// practice it reports nothing. The count is unsigned so that going below zero
// is well defined.
class Countdown {
 public:
  explicit Countdown(int32_t update) : interval_(static_cast<uint32_t>(update)), left_(interval_) {}

  // Counts one block; returns true when it is a reported block.
  bool tick() {
    if (--left_ != 0) return false;
    left_ = interval_;
    return true;
  }

 private:
  uint32_t interval_;
  uint32_t left_;
};

// Prints the result line of a reported block: "passed" when no whole second
// has gone by since the start, else the average rate over the whole run,
// total / elapsed bytes per second, rounded down.
void print_result(std::FILE* out, uint64_t total, long long elapsed);

// Whole seconds since start on the wall clock.
inline long long seconds_since(std::time_t start) {
  return static_cast<long long>(std::time(nullptr) - start);
}

}  // namespace client

// The four programs. Each takes its main's arguments and returns the exit
// status.
namespace winapps {
int sizesweep(int argc, char** argv);
int greetprobe(int argc, char** argv);
int recv(int argc, char** argv);
int send(int argc, char** argv);
}  // namespace winapps
