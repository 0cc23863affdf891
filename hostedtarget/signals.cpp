// The target programs' signals: see signals.h.
#include "signals.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>

#include "port/control.h"

namespace targetsignals {
namespace {

// The one set that both block() and serve() use, so the signals kept from every thread are exactly
// the ones sigwait() takes here.
sigset_t handled() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

bool block(const char *name) {
  sigset_t set = handled();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) return true;
  std::fprintf(stderr, "%s: cannot block signals\n", name);
  return false;
}

void serve(const char *name) {
  sigset_t set = handled();
  int sig = 0;
  for (;;) {
    // A failed wait is retried rather than taken as a stop.
    if (sigwait(&set, &sig) != 0) continue;
    // SIGINT or SIGTERM ends the loop, and the caller then shuts down.
    if (sig != SIGUSR1) return;
    char line[256];
    port::formatCounters(name, port::counters(), line, sizeof line);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
  }
}

}  // namespace targetsignals
