// What the two files of the Linux port's lower half share: linuxlink.cpp (the
// socket calls) and linuxwait.cpp (the waits). Linux values only.
#ifndef LINUXPORT_LINUXLINKPRIV_H
#define LINUXPORT_LINUXLINKPRIV_H

#include "linuxlink.h"

namespace linuxlink {

// The reason for a Linux error number.
Error fromErrno(int e);

// Stores the reason for errno in *err; returns -1.
int fail(Error *err);

// Counts a closed descriptor: it has left every epoll set by itself, and its
// number may come back for a new socket, so every thread's record of what its
// set holds is stale.
void noteClose();

}  // namespace linuxlink

#endif  // LINUXPORT_LINUXLINKPRIV_H
