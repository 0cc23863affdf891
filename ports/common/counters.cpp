// The counters line of every port: see port/control.h.
#include "format.h"
#include "port/control.h"

namespace port {

unsigned formatCounters(const char *name, const Counters &c, char *out, size_t size) {
  struct Figure {
    const char *words;
    long value;
  };
  const Figure figures[] = {
      {"pbufs in use", c.pbufsInUse},
      {"netbufs in use", c.netbufsInUse},
      {"sockets open", c.socketsOpen},
      {"buffers lent", c.buffersLent},
      {"pool errors", c.poolErrors},
      {"bad buffer frees", c.badBufferFrees},
      {"bad handle uses", c.badHandleUses},
      {"frames dropped", c.framesDropped},
      {"connections refused", c.connectionsRefused},
  };
  // n counts the characters written so far, starting with "NAME:".
  unsigned n = kit_format_cut(out, size, "%s:", name);
  const char *separator = " ";
  for (const Figure &f : figures) {
    // A negative figure is one the port does not keep and is left out. Once n + 1 reaches size, no
    // character fits, so the rest are skipped.
    if (f.value < 0 || n + 1 >= size) continue;
    n += kit_format_cut(out + n, size - n, "%s%s %ld", separator, f.words, f.value);
    // The first figure follows the colon after a space, later ones after ", ", as in
    // "hostedtarget: sockets open 2, buffers lent 0".
    separator = ", ";
  }
  return n;
}

}  // namespace port
