// The counters line of the lwIP port; see lwipport/control.h.
#include "format.h"
#include "lwiplink.h"
#include "lwipport/control.h"

namespace lwipport {

int formatCounters(const char *name, char *out, size_t size) {
  const lwiplink::Counters c = lwiplink::counters();
  return static_cast<int>(
      kit_format_cut(out, size,
                     "%s: pbufs in use %d, netbufs in use %d, sockets open %d, buffers lent %d, "
                     "pool errors %d, bad buffer frees %d, frames dropped %lu, connections "
                     "refused %lu",
                     name, c.pbufsInUse, c.netbufsInUse, c.socketsOpen, c.lentOut, c.poolErrors,
                     c.badReleases, c.framesDropped, c.connectionsRefused));
}

}  // namespace lwipport
