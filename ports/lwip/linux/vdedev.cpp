// lwiptarget's link on a port of a VDE switch (libvdeplug); see linkdev.h.
// Debian's header has no C++ guard of its own.
extern "C" {
#include <libvdeplug.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linkdev.h"

namespace linkdev {
namespace {

long readVde(void *self, void *buf, size_t len) {
  for (;;) {
    ssize_t n = vde_recv(static_cast<VDECONN *>(self), buf, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeVde(void *self, const void *buf, size_t len) {
  ssize_t n;
  do {
    n = vde_send(static_cast<VDECONN *>(self), buf, len, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

}  // namespace

bool openVde(const char *path, Device *dev, char *why, size_t whyLen) {
  char url[512];
  char descr[] = "lwiptarget";
  if (std::snprintf(url, sizeof url, "vde://%s", path) >= static_cast<int>(sizeof url)) {
    std::snprintf(why, whyLen, "path too long");
    return false;
  }
  VDECONN *conn = vde_open(url, descr, nullptr);
  if (conn == nullptr) {
    std::snprintf(why, whyLen, "vde_open: %s", std::strerror(errno));
    return false;
  }
  *dev = Device{readVde, writeVde, conn};
  return true;
}

}  // namespace linkdev
