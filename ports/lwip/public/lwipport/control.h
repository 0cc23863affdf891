// What a target application asks of the lwIP port: start the tasks, and report
// what lwIP's pools hold. Target code never sees this header.
#ifndef LWIPPORT_CONTROL_H
#define LWIPPORT_CONTROL_H

#include <cstddef>

namespace lwipport {

using TaskEntry = void (*)(void);

// The most tasks the port runs.
constexpr int kMaxTasks = 8;

// Runs `entry` as a task on a thread of lwIP's sys_arch, with a stack of
// `stackBytes` and the sys_arch priority `priority` (Linux ignores both).
// Returns false when kMaxTasks tasks have been started already.
bool startTask(const char *name, TaskEntry entry, int stackBytes, int priority);

// Writes one line into `out` (at most `size` bytes, always terminated):
//   "NAME: pbufs in use N, netbufs in use N, sockets open N, buffers lent N,
//    pool errors N, bad buffer frees N, frames dropped N, connections refused N"
// (receive buffers of the pbuf pool in use, datagrams received and not released,
// lwIP sockets open, no-copy buffers lent to the tasks and not returned, failed
// allocations from lwIP's pools and heap, releases of a buffer that was not out;
// then what the stack shed under load: frames the interface dropped, connection
// requests dropped for a full backlog). Returns the line's length.
int formatCounters(const char *name, char *out, size_t size);

}  // namespace lwipport

#endif  // LWIPPORT_CONTROL_H
