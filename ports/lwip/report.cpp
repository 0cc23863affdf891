// What the lwIP port counts (port/control.h), from lwIP's pools and the port's
// own records (lwiplink.h).
#include "lwiplink.h"
#include "port/control.h"
#include "tasks.h"

namespace port {

Counters counters() {
  const lwiplink::Counters c = lwiplink::counters();
  Counters out{};
  out.pbufsInUse = c.pbufsInUse;
  out.netbufsInUse = c.netbufsInUse;
  out.socketsOpen = c.socketsOpen;
  out.buffersLent = c.lentOut;
  out.poolErrors = c.poolErrors;
  out.badBufferFrees = c.badReleases;
  out.badHandleUses = lwipport::badHandleUses();
  out.framesDropped = static_cast<long>(c.framesDropped);
  out.connectionsRefused = static_cast<long>(c.connectionsRefused);
  return out;
}

}  // namespace port
