// hostedtarget: the target application on a PC. Runs the echo tasks (IPv4 and
// IPv6, port 7), the data source (TCP 1000) and the data sink (TCP 1001) on the
// Linux port, prints their debug lines on standard error, and exits with status 0
// on SIGINT or SIGTERM. Binding port 7 needs root or a private network namespace.
//
// On SIGUSR1 it prints what the port counts, as one line on standard error, and
// goes on serving:
//   hostedtarget: sockets open N, buffers lent N, bad buffer frees N, bad handle uses N
// (sockets open, no-copy buffers lent and not returned, releases of a buffer
// that was not lent, calls with a stale or made-up handle), so that a test can
// see from outside what the tasks hold.
#include "kittasks.h"
#include "linuxport/control.h"
#include "signals.h"

int main() {
  // Before any task thread exists, so that every thread inherits the mask.
  if (!targetsignals::block("hostedtarget")) return 1;

  linuxport::setDebugEcho(true);
  startKitTasks(0);

  targetsignals::serve("hostedtarget");
  // Stopping makes every task take its fatal path; on a normal stop that is no
  // news for the user, so the debug output is muted first.
  linuxport::muteDebug(true);
  linuxport::stopTasks();
  return 0;
}
