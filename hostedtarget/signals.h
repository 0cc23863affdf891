// The target programs' signals: SIGINT and SIGTERM stop them, SIGUSR1 asks for
// the port's counters line. Shared by hostedtarget and lwiptarget.
#ifndef HOSTEDTARGET_SIGNALS_H
#define HOSTEDTARGET_SIGNALS_H

namespace targetsignals {

// Blocks the three signals for the calling thread, and so for every thread it
// starts later, so that only serve() ever takes them. Call before any thread
// exists. False (said on standard error as the program `name`) when it cannot.
bool block(const char *name);

// Returns at SIGINT or SIGTERM; on each SIGUSR1 prints the port's counters
// line, as `name`'s, on standard error.
void serve(const char *name);

}  // namespace targetsignals

#endif  // HOSTEDTARGET_SIGNALS_H
