// The tasks of the lwIP port, as the port's calls see them.
#ifndef LWIPPORT_TASKS_H
#define LWIPPORT_TASKS_H

namespace lwipport {

// True when the calling thread is a task of the port that has opened its
// descriptor session.
bool sessionOpen();

}  // namespace lwipport

#endif  // LWIPPORT_TASKS_H
