#include "client.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <climits>

namespace client {

bool parse_address(const char* text, in_addr* out) { return ::inet_pton(AF_INET, text, out) == 1; }

uint16_t parse_port(const char* text) {
  return static_cast<uint16_t>(std::strtoul(text, nullptr, 0));
}

int32_t parse_update(const char* text) {
  // On 32-bit Arm strtol already stops at the ends of the 32-bit range; hold a
  // 64-bit long there too, rather than keep whatever its low half happens to be.
  const long value = std::strtol(text, nullptr, 0);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool parse_command_line(int argc, char** argv, const Layout& layout, Target* out, std::FILE* err) {
  out->name = argc > 0 && argv[0] != nullptr ? argv[0] : layout.program;
  if (argc < 2) {
    std::fprintf(err, "Usage: %s %s\n", out->name, layout.arguments);
    return false;
  }
  out->host = argv[1];
  out->addr = sockaddr_in{};
  out->addr.sin_family = AF_INET;
  if (!parse_address(argv[1], &out->addr.sin_addr)) {
    std::fprintf(err, "%s: invalid ip-addr (%s)\n", out->name, argv[1]);
    return false;
  }
  out->update =
      layout.update_arg > 0 && argc > layout.update_arg ? parse_update(argv[layout.update_arg]) : 1;
  out->port = argc > layout.port_arg ? parse_port(argv[layout.port_arg]) : layout.default_port;
  out->addr.sin_port = htons(out->port);
  return true;
}

void report_error(const char* name, const char* what, int err) {
  std::fprintf(stderr, "%s: %s (%d)\n", name, what, err);
}

Socket open_udp(const char* name) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock.valid()) {
    report_error(name, "failed socket", errno);
    return Socket();
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    report_error(name, "failed bind", errno);
    return Socket();
  }
  return sock;
}

Socket open_tcp(const char* name, const sockaddr_in& target) {
  Socket sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock.valid()) {
    report_error(name, "failed socket", errno);
    return Socket();
  }
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
    report_error(name, "failed connect", errno);
    return Socket();
  }
  return sock;
}

void print_result(std::FILE* out, uint64_t total, long long elapsed) {
  // A clock stepped back leaves nothing sensible to divide by; say "passed"
  // as for the first second.
  if (elapsed <= 0) {
    std::fputs("passed\n", out);
    return;
  }
  std::fprintf(out, "passed - %" PRIu64 " bytes/s\n", total / static_cast<uint64_t>(elapsed));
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
