// What a target application asks of the port its tasks run on, the same on
// every port: start the tasks, and read what the port counts. Each port
// implements startTask() and counters(); the counters line is written here once
// (counters.cpp), so every target prints it alike. Target code never sees this
// header: it knows only "stack/stack.h".
#ifndef PORT_CONTROL_H
#define PORT_CONTROL_H

#include <stddef.h>

namespace port {

using TaskEntry = void (*)(void);

// Runs `entry` as a task called `name`, with a stack of `stackBytes` and the
// kernel priority `priority` where the port's tasks have them (the board's
// kernel; threads on Linux ignore both). Returns the task's number, or -1 when
// it could not be started.
int startTask(const char *name, TaskEntry entry, int stackBytes, int priority);

// What the port counts. A figure the port does not keep is -1 and is left out
// of the counters line.
struct Counters {
  int pbufsInUse;           // receive buffers of the stack's pool in use
  int netbufsInUse;         // datagrams received and not yet released
  int socketsOpen;          // sockets created and not yet closed
  int buffersLent;          // no-copy buffers handed out and not yet returned
  int poolErrors;           // failed allocations from the stack's pools and heap
  int badBufferFrees;       // recvncfree() of a buffer that was not out
  int badHandleUses;        // calls made with a closed, stale or made-up handle
  long framesDropped;       // frames the interface dropped (no buffer, no room)
  long connectionsRefused;  // connection requests dropped for a full backlog
};
Counters counters();

// The counters line, "NAME: pbufs in use N, netbufs in use N, sockets open N,
// buffers lent N, pool errors N, bad buffer frees N, bad handle uses N, frames
// dropped N, connections refused N" with the figures the port keeps, written
// into out (at most size - 1 characters and a terminating zero). Returns its
// length.
unsigned formatCounters(const char *name, const Counters &c, char *out, size_t size);

}  // namespace port

#endif  // PORT_CONTROL_H
