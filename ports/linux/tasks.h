// The tasks of the Linux port, as the other parts of the port see them.
#ifndef LINUXPORT_TASKS_H
#define LINUXPORT_TASKS_H

namespace linuxport {

// True when the calling task has opened its descriptor session.
bool sessionOpen();

// True while stopTasks() is ending the tasks: every wait fails at once.
bool stopping();

}  // namespace linuxport

#endif  // LINUXPORT_TASKS_H
