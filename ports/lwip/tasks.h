// The tasks of the lwIP port, as the port's calls see them, and what the calls
// count.
#ifndef LWIPPORT_TASKS_H
#define LWIPPORT_TASKS_H

namespace lwipport {

// True when the calling thread is a task of the port that has opened its
// descriptor session.
bool sessionOpen();

// Calls made so far with a closed, stale or made-up handle (calls.cpp).
int badHandleUses();

}  // namespace lwipport

#endif  // LWIPPORT_TASKS_H
