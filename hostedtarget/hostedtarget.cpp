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
#include <pthread.h>
#include <csignal>
#include <cstdio>

#include "kittasks.h"
#include "linuxport/control.h"
#include "port/control.h"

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
  startKitTasks(0);

  int sig = 0;
  for (;;) {
    if (sigwait(&stop, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    char line[256];
    port::formatCounters("hostedtarget", port::counters(), line, sizeof line);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
  }
  // Stopping makes every task take its fatal path; on a normal stop that is no
  // news for the user, so the debug output is muted first.
  linuxport::muteDebug(true);
  linuxport::stopTasks();
  return 0;
}
