// The counters line of the lwIP port; see lwipport/control.h.
#include "format.h"
#include "lwiplink.h"
#include "lwipport/control.h"

namespace lwipport {

int formatCounters(const char *name, char *out, size_t size) {
  const lwiplink::Counters c = lwiplink::counters();
  int n = kit_format(out, size,
                     "%s: pbufs in use %d, netbufs in use %d, sockets open %d, buffers lent %d, "
                     "pool errors %d, bad buffer frees %d, frames dropped %lu, connections "
                     "refused %lu",
                     name, c.pbufsInUse, c.netbufsInUse, c.socketsOpen, c.lentOut, c.poolErrors,
                     c.badReleases, c.framesDropped, c.connectionsRefused);
  return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}

}  // namespace lwipport
