// lwIP's private socket records: see lwippriv.h.
#include "lwippriv.h"

#include "lwip/init.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"
// This header of lwIP has no C++ guard of its own.
extern "C" {
#include "lwip/priv/sockets_priv.h"
}

// struct lwip_sock is no public interface: its fields may move in another
// release. Check what it is written against before relying on it.
static_assert(LWIP_VERSION_MAJOR == 2 && LWIP_VERSION_MINOR == 1,
              "lwippriv.cpp reads struct lwip_sock of lwIP 2.1; check it against this release");

namespace lwippriv {

struct netconn *connOf(int fd) {
  struct lwip_sock *sock = lwip_socket_dbg_get_socket(fd);
  return sock != nullptr ? sock->conn : nullptr;
}

bool readable(int fd) {
  struct lwip_sock *sock = lwip_socket_dbg_get_socket(fd);
  if (sock == nullptr) return false;
  // The tcpip thread counts receive events under the same protection.
  SYS_ARCH_DECL_PROTECT(lev);
  SYS_ARCH_PROTECT(lev);
  const bool ready = sock->lastdata.pbuf != nullptr || sock->rcvevent > 0;
  SYS_ARCH_UNPROTECT(lev);
  return ready;
}

}  // namespace lwippriv
