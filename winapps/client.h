// The command line, socket set-up and reporting that the four host clients
// share: target address and number parsing, the shared failure messages, the
// start-up that every program goes through (command line, banner, socket and
// buffer), and the progress report of recv and send.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace client {

// A command line after parsing. The pointers point into argv.
struct Target {
  const char *name;  // the invocation name, exactly as typed
  const char *host;  // argument 1, exactly as typed, for the banners
  union {
    sockaddr_in addr;    // an IPv4 target, port in network order
    sockaddr_in6 addr6;  // an IPv6 target; both begin with the family
  };
  uint16_t port;   // the port in host order, for the banners
  int32_t update;  // the report interval; 1 when not given

  int family() const { return addr.sin_family; }
  const sockaddr *endpoint() const { return reinterpret_cast<const sockaddr *>(&addr); }
  socklen_t endpoint_size() const {
    return family() == AF_INET6 ? sizeof addr6 : static_cast<socklen_t>(sizeof addr);
  }
};

// How one program starts: the layout of its positional arguments, the socket it
// opens, what it prints first and the buffer it works in.
struct Layout {
  const char *program;    // the name to use when argv[0] is missing
  const char *arguments;  // usage text after the name, e.g. "ip-addr [port]"
  int update_arg;         // index of the update argument, 0 when there is none
  int port_arg;           // index of the port argument
  uint16_t default_port;
  int socket_type = SOCK_STREAM;  // connected to the target; SOCK_DGRAM: bound for the replies
  std::size_t buffer_size = 0;    // 0 for no buffer
  void (*banner)(const Target &target) = nullptr;  // prints the opening lines, if any
  // What a failed allocation prints: nullptr for "<name>: failed buffer
  // allocation" on standard error, else this line on standard output.
  const char *buffer_failure = nullptr;
};

// Converts dotted-quad IPv4 text into *out. Returns false for anything else
// (a short form such as 1.2.3, an octet above 255, a host name).
bool parse_address(const char *text, in_addr *out);

// Converts IPv6 text into *out (family, address and scope; the port is left
// alone). A link-local address may carry a zone after a %, an interface's
// name or number (fe80::1%kit0, fe80::1%2). Returns false for anything else:
// not IPv6, an unknown zone, a zone on an address that is not link-local.
bool parse_address6(const char *text, sockaddr_in6 *out);

// The target's address and port as the banners write them: 10.0.0.2:7, and an
// IPv6 address in brackets, [fd00::2]:7. The address is argument 1 as typed.
std::string endpoint_text(const Target &target);

// Converts a port with automatic base (0x50 is 80, 010 is 8) and keeps its low
// 16 bits without a range check: 65543 becomes 7 and -1 becomes 65535. Text
// without digits gives 0.
uint16_t parse_port(const char *text);

// Converts a report interval with automatic base. Values beyond the 32-bit
// range are held at its ends, so a long of any width gives the same result.
int32_t parse_update(const char *text);

// Reads the command line in the order argument count, target address,
// numbers. Returns true and fills *out on success. Otherwise prints the usage
// text (too few arguments) or the invalid-address message to err and returns
// false; the program then exits with status 1.
bool parse_command_line(int argc, char **argv, const Layout &layout, Target *out,
                        std::FILE *err = stderr);

// Prints "<name>: <what> (<err>)" and a line end to standard error.
void report_error(const char *name, const char *what, int err);

// Starts a program and runs it: reads the command line, prints the banner
// (flushed, before the socket opens, so that it shows even when that fails),
// opens the socket and allocates the buffer, then calls program with the
// target, the socket and the buffer (nullptr when the layout has none).
// Returns what program returns, or 1 after printing what failed.
int run(int argc, char **argv, const Layout &layout,
        int (*program)(const Target &target, int fd, uint8_t *buffer));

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
void print_result(std::FILE *out, uint64_t total, long long elapsed);

// Whole seconds since start on the wall clock.
inline long long seconds_since(std::time_t start) {
  return static_cast<long long>(std::time(nullptr) - start);
}

// The progress report of recv and send, from the time it is made: a Countdown
// picks the reported blocks, and their result lines give the rate of all the
// bytes done so far.
class Progress {
 public:
  explicit Progress(int32_t update) : countdown_(update), start_(std::time(nullptr)) {}

  // Begins a block; returns true when it is a reported block.
  bool next() {
    reported_ = countdown_.tick();
    return reported_;
  }
  // Counts the block's bytes; a reported block prints its result line, flushed.
  void done(uint32_t bytes);

 private:
  Countdown countdown_;
  std::time_t start_;
  uint64_t total_ = 0;
  bool reported_ = false;
};

}  // namespace client

// The four programs, as client::run calls them. Each returns the exit status.
namespace winapps {
int sizesweep(const client::Target &target, int fd, uint8_t *buffer);
int greetprobe(const client::Target &target, int fd, uint8_t *buffer);
int recv(const client::Target &target, int fd, uint8_t *buffer);
int send(const client::Target &target, int fd, uint8_t *buffer);
}  // namespace winapps
