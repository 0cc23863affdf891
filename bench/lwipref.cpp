// lwipref: the reference of the lwIP benchmarks. The same TAP link and the same
// lwIP as lwiptarget (10.0.0.2 behind TAP device NAME), serving what the clients
// need, written straight on lwIP's sockets with nothing of the kit's port or
// tasks in between: UDP echo on port 7, a data source on TCP 1000 (a 4-byte
// count in the client's byte order, answered with that many bytes) and a data
// sink on TCP 1001. One client at a time each; no idle limit, no second-client
// handling. Prints "lwipref: serving" on standard error once all three listen,
// and ends with status 0 on SIGINT or SIGTERM.
//
// Usage: lwipref [--tap NAME]   (default kit0)
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "linkdev.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "tapnetif.h"

namespace {

// The data source's answers come from one constant block, as the kit's do.
constexpr size_t kBlock = 46848;
unsigned char block[kBlock];

int listener(int type, u16_t port) {
  int s = lwip_socket(AF_INET, type, 0);
  int on = 1;
  lwip_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_port = lwip_htons(port);
  if (lwip_bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) < 0) return -1;
  if (type == SOCK_STREAM && lwip_listen(s, 1) < 0) return -1;
  return s;
}

int accepted(int l) {
  int c = lwip_accept(l, nullptr, nullptr);
  int on = 1;
  if (c >= 0) lwip_setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return c;
}

void udpEcho(void *arg) {
  int s = *static_cast<int *>(arg);
  static unsigned char buf[1500];
  for (;;) {
    struct sockaddr_storage from;
    socklen_t len = sizeof from;
    int n = lwip_recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
    if (n >= 0) lwip_sendto(s, buf, n, 0, reinterpret_cast<struct sockaddr *>(&from), len);
  }
}

void source(void *arg) {
  int l = *static_cast<int *>(arg);
  for (;;) {
    int c = accepted(l);
    for (;;) {
      unsigned char req[4];
      size_t have = 0;
      while (have < 4) {
        int n = lwip_recv(c, req + have, 4 - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (have < 4) break;
      u32_t count;
      std::memcpy(&count, req, 4);
      bool ok = true;
      for (u32_t sent = 0; ok && sent < count;) {
        size_t n = count - sent < kBlock ? count - sent : kBlock;
        int w = lwip_send(c, block, n, 0);
        ok = w > 0;
        sent += ok ? static_cast<u32_t>(w) : 0;
      }
      if (!ok) break;
    }
    lwip_close(c);
  }
}

void sink(void *arg) {
  int l = *static_cast<int *>(arg);
  static unsigned char buf[65536];
  for (;;) {
    int c = accepted(l);
    while (lwip_recv(c, buf, sizeof buf, 0) > 0) {
    }
    lwip_close(c);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *tap = "kit0";
  if (argc == 3 && std::strcmp(argv[1], "--tap") == 0)
    tap = argv[2];
  else if (argc != 1) {
    std::fputs("Usage: lwipref [--tap NAME]\n", stderr);
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<unsigned char>(i);
  char why[160];
  linkdev::Device link;
  bool opened = linkdev::openTap(tap, 1500, &link, why, sizeof why);
  if (!opened || !tapnetif::start(link, 1500)) {
    std::fprintf(stderr, "lwipref: cannot bring up lwIP on %s (%s)\n", tap, opened ? "netif" : why);
    return 1;
  }
  static int udp = listener(SOCK_DGRAM, 7), src = listener(SOCK_STREAM, 1000),
             snk = listener(SOCK_STREAM, 1001);
  if (udp < 0 || src < 0 || snk < 0) {
    std::fputs("lwipref: cannot bind\n", stderr);
    return 1;
  }
  sys_thread_new("udpecho", udpEcho, &udp, 0, 0);
  sys_thread_new("source", source, &src, 0, 0);
  sys_thread_new("sink", sink, &snk, 0, 0);
  std::fputs("lwipref: serving\n", stderr);
  int sig;
  sigwait(&signals, &sig);
  return 0;
}
