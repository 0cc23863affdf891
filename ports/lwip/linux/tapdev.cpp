// lwiptarget's link on a TAP device; see linkdev.h.
#include "linkdev.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace linkdev {
namespace {

// The kernel's in6_ifreq, for SIOCSIFADDR on an IPv6 socket; <linux/ipv6.h>
// would bring a second definition of in6_addr.
struct In6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

// Records why a step failed: "what: strerror".
int failed(char *why, size_t whyLen, const char *what) {
  std::snprintf(why, whyLen, "%s: %s", what, std::strerror(errno));
  return -1;
}

// An IPv4 address or mask on the device: SIOCSIFADDR or SIOCSIFNETMASK.
bool set4(int s, const char *name, unsigned long request, const char *text) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &sin->sin_addr);
  return ::ioctl(s, request, &ifr) == 0;
}

bool setMtu(int s, const char *name, int mtu) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  return ::ioctl(s, SIOCSIFMTU, &ifr) == 0;
}

bool setUp(int s, const char *name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

bool set6(int s, const char *name, const char *text, uint32_t prefixlen) {
  In6Ifreq r6{};
  ::inet_pton(AF_INET6, text, &r6.addr);
  r6.prefixlen = prefixlen;
  r6.ifindex = static_cast<int>(::if_nametoindex(name));
  return ::ioctl(s, SIOCSIFADDR, &r6) == 0;
}

// Gives the Linux side its addresses and MTU and sets the link up.
bool configure(const char *name, int mtu, char *why, size_t whyLen) {
  // Duplicate address detection would keep fd00::1 tentative, and unusable, for
  // a second or more after the start.
  char path[96];
  std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/accept_dad", name);
  if (FILE *f = std::fopen(path, "w")) {
    std::fputs("0", f);
    std::fclose(f);
  }
  int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const char *step = "socket";
  bool ok = s4 >= 0 && s6 >= 0 && (step = "MTU", setMtu(s4, name, mtu)) &&
            (step = "10.0.0.1", set4(s4, name, SIOCSIFADDR, "10.0.0.1")) &&
            (step = "netmask", set4(s4, name, SIOCSIFNETMASK, "255.255.255.0")) &&
            (step = "link up", setUp(s4, name)) &&
            (step = "fd00::1", set6(s6, name, "fd00::1", 64));
  if (!ok) failed(why, whyLen, step);
  if (s4 >= 0) ::close(s4);
  if (s6 >= 0) ::close(s6);
  return ok;
}

long readTap(void *self, void *buf, size_t len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(self));
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeTap(void *self, const void *buf, size_t len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(self));
  ssize_t n;
  do {
    n = ::write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

}  // namespace

bool openTap(const char *name, int mtu, Device *dev, char *why, size_t whyLen) {
  if (std::strlen(name) >= IFNAMSIZ) {
    std::snprintf(why, whyLen, "name longer than %d characters", IFNAMSIZ - 1);
    return false;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    failed(why, whyLen, "/dev/net/tun");
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    failed(why, whyLen, "TUNSETIFF");
    ::close(fd);
    return false;
  }
  if (!configure(name, mtu, why, whyLen)) {
    ::close(fd);
    return false;
  }
  *dev = Device{readTap, writeTap, reinterpret_cast<void *>(static_cast<intptr_t>(fd))};
  return true;
}

}  // namespace linkdev
