#include "client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace client {

bool parse_address(const char *text, in_addr *out) { return ::inet_pton(AF_INET, text, out) == 1; }

bool parse_address6(const char *text, sockaddr_in6 *out) {
  char address[INET6_ADDRSTRLEN];
  const char *const zone = std::strchr(text, '%');
  const std::size_t length =
      zone != nullptr ? static_cast<std::size_t>(zone - text) : std::strlen(text);
  if (length >= sizeof address) return false;
  std::memcpy(address, text, length);
  address[length] = '\0';
  in6_addr parsed;
  if (::inet_pton(AF_INET6, address, &parsed) != 1) return false;
  uint32_t scope = 0;
  if (zone != nullptr) {
    if (!IN6_IS_ADDR_LINKLOCAL(&parsed) && !IN6_IS_ADDR_MC_LINKLOCAL(&parsed)) return false;
    const char *const z = zone + 1;
    if (*z >= '0' && *z <= '9') {
      char *end = nullptr;
      // strtoull holds an overflow at its top, which is above any 32-bit scope.
      const unsigned long long number = std::strtoull(z, &end, 10);
      if (*end != '\0' || number == 0 || number > UINT32_MAX) return false;
      scope = static_cast<uint32_t>(number);
    } else {
      scope = *z != '\0' ? ::if_nametoindex(z) : 0;
      if (scope == 0) return false;
    }
  }
  out->sin6_family = AF_INET6;
  out->sin6_addr = parsed;
  out->sin6_scope_id = scope;
  return true;
}

std::string endpoint_text(const Target &target) {
  const bool brackets = target.family() == AF_INET6;
  std::string text;
  if (brackets) text.push_back('[');
  text.append(target.host);
  if (brackets) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(target.port));
  return text;
}

uint16_t parse_port(const char *text) {
  return static_cast<uint16_t>(std::strtoul(text, nullptr, 0));
}

int32_t parse_update(const char *text) {
  // On 32-bit Arm strtol already stops at the ends of the 32-bit range; hold a
  // 64-bit long there too, rather than keep whatever its low half happens to be.
  const long value = std::strtol(text, nullptr, 0);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool parse_command_line(int argc, char **argv, const Layout &layout, Target *out, std::FILE *err) {
  out->name = argc > 0 && argv[0] != nullptr ? argv[0] : layout.program;
  if (argc < 2) {
    std::fprintf(err, "Usage: %s %s\n", out->name, layout.arguments);
    return false;
  }
  out->host = argv[1];
  out->addr6 = sockaddr_in6{};
  out->addr.sin_family = AF_INET;
  if (!parse_address(argv[1], &out->addr.sin_addr) && !parse_address6(argv[1], &out->addr6)) {
    std::fprintf(err, "%s: invalid ip-addr (%s)\n", out->name, argv[1]);
    return false;
  }
  out->update =
      layout.update_arg > 0 && argc > layout.update_arg ? parse_update(argv[layout.update_arg]) : 1;
  out->port = argc > layout.port_arg ? parse_port(argv[layout.port_arg]) : layout.default_port;
  // sin_port and sin6_port lie at the same place.
  out->addr.sin_port = htons(out->port);
  return true;
}

void report_error(const char *name, const char *what, int err) {
  std::fprintf(stderr, "%s: %s (%d)\n", name, what, err);
}

namespace {

// Owns a socket descriptor and closes it when it goes out of scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Owns a zero-filled heap block and frees it when it goes out of scope.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : data_(static_cast<uint8_t *>(std::calloc(size, 1))) {}
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  uint8_t *data() const { return data_; }
  bool valid() const { return data_ != nullptr; }

 private:
  uint8_t *data_;
};

// Connects a TCP socket to the target, or binds a UDP socket to the wildcard
// address of its family and a port the system chooses, so that replies come
// back to it. Returns nullptr, or what failed for the message.
const char *attach(int fd, const Target &target, int type) {
  if (type == SOCK_STREAM) {
    if (::connect(fd, target.endpoint(), target.endpoint_size()) < 0) return "failed connect";
    return nullptr;
  }
  Target local{};
  local.addr.sin_family = static_cast<sa_family_t>(target.family());
  if (target.family() == AF_INET) local.addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd, local.endpoint(), target.endpoint_size()) < 0 ? "failed bind" : nullptr;
}

}  // namespace

int run(int argc, char **argv, const Layout &layout,
        int (*program)(const Target &target, int fd, uint8_t *buffer)) {
  Target target;
  if (!parse_command_line(argc, argv, layout, &target)) return 1;
  if (layout.banner != nullptr) {
    layout.banner(target);
    std::fflush(stdout);
  }
  // What failed is said with errno as the failing call left it.
  const Socket sock(::socket(target.family(), layout.socket_type, 0));
  const char *const failed =
      sock.valid() ? attach(sock.fd(), target, layout.socket_type) : "failed socket";
  if (failed != nullptr) {
    report_error(target.name, failed, errno);
    return 1;
  }
  if (layout.buffer_size == 0) return program(target, sock.fd(), nullptr);
  const Buffer buffer(layout.buffer_size);
  if (buffer.valid()) return program(target, sock.fd(), buffer.data());
  if (layout.buffer_failure != nullptr)
    std::puts(layout.buffer_failure);
  else
    std::fprintf(stderr, "%s: failed buffer allocation\n", target.name);
  return 1;
}

void print_result(std::FILE *out, uint64_t total, long long elapsed) {
  // A clock stepped back leaves nothing sensible to divide by; say "passed"
  // as for the first second.
  if (elapsed <= 0) {
    std::fputs("passed\n", out);
    return;
  }
  std::fprintf(out, "passed - %" PRIu64 " bytes/s\n", total / static_cast<uint64_t>(elapsed));
}

void Progress::done(uint32_t bytes) {
  total_ += bytes;
  if (!reported_) return;
  print_result(stdout, total_, seconds_since(start_));
  // Lines go out as they are finished, also into a pipe.
  std::fflush(stdout);
}

bool wait_readable_1s(int fd) {
  // select() may shorten the limit it is given, so it is filled in every call.
  if (fd >= FD_SETSIZE) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval limit = {1, 0};
  return ::select(fd + 1, &readable, nullptr, nullptr, &limit) == 1;
}

}  // namespace client
