// libFuzzer target for the clients' command line. The input is split at zero
// bytes into argv (the first byte picks one of the four programs' layouts and
// whether argv[0] is there at all); the parse must succeed exactly when there is
// an address argument that inet_pton takes, and then hold the numbers worked out
// here independently. The progress countdown and the throughput line get numbers
// from the input too.
#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"

namespace {

// The four programs' argument layouts, as their sources declare them.
constexpr client::Layout kLayouts[] = {
    {"sizesweep", "ip-addr [update] [port]", 0, 3, 7},
    {"greetprobe", "ip-addr [port]", 0, 2, 7},
    {"recv", "ip-addr [update]", 2, 3, 1000},
    {"send", "ip-addr [update]", 2, 3, 1001},
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

uint16_t ReferencePort(const char *text) {
  return static_cast<uint16_t>(std::strtoull(text, nullptr, 0) & 0xffff);
}

int32_t ReferenceUpdate(const char *text) {
  errno = 0;
  long long v = std::strtoll(text, nullptr, 0);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// IPv6 text, with a zone only on a link-local address: a known interface's
// name, or a decimal number from 1.
bool ReferenceAddress6(const char *text, in6_addr *out) {
  const std::string s(text);
  const size_t pct = s.find('%');
  if (inet_pton(AF_INET6, s.substr(0, pct).c_str(), out) != 1) return false;
  if (pct == std::string::npos) return true;
  if (!IN6_IS_ADDR_LINKLOCAL(out) && !IN6_IS_ADDR_MC_LINKLOCAL(out)) return false;
  const std::string zone = s.substr(pct + 1);
  if (zone.empty()) return false;
  if (zone[0] >= '0' && zone[0] <= '9') {
    if (zone.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long n = std::strtoull(zone.c_str(), nullptr, 10);
    return n >= 1 && n <= UINT32_MAX;
  }
  return if_nametoindex(zone.c_str()) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const client::Layout &layout = kLayouts[data[0] & 3];
  const bool noArgv0 = (data[0] & 4) != 0;

  // Arguments: the rest of the input split at zero bytes, each copied into a
  // heap block of its exact size so that a read past its end is caught.
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(cur);
  if (words.size() > 6) words.resize(6);
  std::vector<char *> argv;
  if (!noArgv0) argv.push_back(strdup(layout.program));
  for (const std::string &w : words) argv.push_back(strdup(w.c_str()));
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  static std::FILE *sink = std::fopen("/dev/null", "w");
  client::Target t;
  const bool ok = client::parse_command_line(argc, argv.data(), layout, &t, sink);

  in_addr want;
  in6_addr want6;
  const bool want4 = argc >= 2 && inet_pton(AF_INET, argv[1], &want) == 1;
  const bool want6ok = argc >= 2 && !want4 && ReferenceAddress6(argv[1], &want6);
  Check(ok == (want4 || want6ok));
  if (ok) {
    Check(t.name == argv[0] && t.host == argv[1]);
    if (want4)
      Check(t.addr.sin_family == AF_INET && t.addr.sin_addr.s_addr == want.s_addr);
    else
      Check(t.family() == AF_INET6 && memcmp(&t.addr6.sin6_addr, &want6, sizeof want6) == 0);
    const uint16_t port =
        argc > layout.port_arg ? ReferencePort(argv[layout.port_arg]) : layout.default_port;
    Check(t.port == port && t.addr.sin_port == htons(port));
    const int32_t update = layout.update_arg > 0 && argc > layout.update_arg
                               ? ReferenceUpdate(argv[layout.update_arg])
                               : 1;
    Check(t.update == update);

    // The countdown reports block k exactly when k is a multiple of the interval
    // (for a positive one); a few blocks of it are enough.
    client::Countdown countdown(t.update);
    for (int32_t k = 1; k <= 64; ++k) {
      const bool reported = countdown.tick();
      Check(reported == (t.update > 0 && k % t.update == 0));
    }

    // The throughput line: the total and the elapsed time come from the address.
    char line[128];
    std::FILE *out = fmemopen(line, sizeof line, "w");
    const uint64_t total = uint64_t{want.s_addr} * 46720;
    const long long elapsed = static_cast<int32_t>(t.update);
    client::print_result(out, total, elapsed);
    std::fclose(out);
    char expected[128];
    if (elapsed <= 0)
      std::snprintf(expected, sizeof expected, "passed\n");
    else
      std::snprintf(expected, sizeof expected, "passed - %llu bytes/s\n",
                    static_cast<unsigned long long>(total / static_cast<uint64_t>(elapsed)));
    Check(std::strcmp(line, expected) == 0);
  }
  for (char *a : argv) std::free(a);
  return 0;
}
