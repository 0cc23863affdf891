#include "client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

namespace client {

bool parse_address(const char* text, in_addr* out) { return ::inet_pton(AF_INET, text, out) == 1; }

bool parse_address6(const char* text, sockaddr_in6* out) {
  char address[INET6_ADDRSTRLEN];
  const char* const zone = std::strchr(text, '%');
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
    const char* const z = zone + 1;
    if (*z >= '0' && *z <= '9') {
      char* end = nullptr;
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

std::string endpoint_text(const Target& target) {
  const bool brackets = target.family() == AF_INET6;
  std::string text;
  if (brackets) text.push_back('[');
  text.append(target.host);
  if (brackets) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(target.port));
  return text;
}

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

void report_error(const char* name, const char* what, int err) {
  std::fprintf(stderr, "%s: %s (%d)\n", name, what, err);
}

Socket open_udp(const char* name, const Target& target) {
  Socket sock(::socket(target.family(), SOCK_DGRAM, 0));
  if (!sock.valid()) {
    report_error(name, "failed socket", errno);
    return Socket();
  }
  // The wildcard address of the family, port 0: the system picks the port.
  Target local{};
  local.addr.sin_family = static_cast<sa_family_t>(target.family());
  if (target.family() == AF_INET) local.addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd(), local.endpoint(), target.endpoint_size()) < 0) {
    report_error(name, "failed bind", errno);
    return Socket();
  }
  return sock;
}

Socket open_tcp(const char* name, const Target& target) {
  Socket sock(::socket(target.family(), SOCK_STREAM, 0));
  if (!sock.valid()) {
    report_error(name, "failed socket", errno);
    return Socket();
  }
  if (::connect(sock.fd(), target.endpoint(), target.endpoint_size()) < 0) {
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
