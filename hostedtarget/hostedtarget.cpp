// hostedtarget: the target application on a PC. Runs the echo tasks (IPv4 and
// IPv6, port 7), the data source (TCP 1000) and the data sink (TCP 1001) on the
// Linux port, prints their debug lines on standard error, and exits with status 0
// on SIGINT or SIGTERM. Binding port 7 needs root or a private network namespace.
//
// On SIGUSR1 it prints what the port counts, as one line on standard error, and
// goes on serving:
//   hostedtarget: open handles N, outstanding buffers N, bad handle uses N, bad buffer frees N
// (sockets open, no-copy buffers lent and not returned, calls with a stale or
// made-up handle, releases of a buffer that was not lent), so that a test can
// see from outside what the tasks hold.
#include <pthread.h>
#include <csignal>
#include <cstdio>

#include "datasvc.h"
#include "linuxport/control.h"
#include "reflector.h"

int main() {
  // Block the stop and report signals before any task thread exists, so that every thread
  // inherits the mask and only sigwait() below ever takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::fputs("hostedtarget: cannot block signals\n", stderr);
    return 1;
  }

  linuxport::setDebugEcho(true);
  linuxport::startTask("reflector", reflector);
  linuxport::startTask("v6reflector", v6reflector);
  linuxport::startTask("datasource", datasource);
  linuxport::startTask("datasink", datasink);

  int sig = 0;
  for (;;) {
    if (sigwait(&stop, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    std::fprintf(stderr,
                 "hostedtarget: open handles %d, outstanding buffers %d, bad handle uses %d, "
                 "bad buffer frees %d\n",
                 linuxport::openHandles(), linuxport::outstandingBuffers(),
                 linuxport::badHandleUses(), linuxport::badBufferFrees());
    std::fflush(stderr);
  }
  // Stopping makes every task take its fatal path; on a normal stop that is no
  // news for the user, so the debug output is muted first.
  linuxport::muteDebug(true);
  linuxport::stopTasks();
  return 0;
}
