// What the two files of the Linux port's lower half share: oslink.cpp (the
// socket calls) and oswait.cpp (the waits). Linux values only.
#ifndef LINUXPORT_OSLINKPRIV_H
#define LINUXPORT_OSLINKPRIV_H

#include "oslink.h"

namespace oslink {

// The reason for a Linux error number.
Error fromErrno(int e);

// Stores the reason for errno in *err; returns -1.
int fail(Error *err);

// Counts a closed descriptor: it has left every epoll set by itself, and its
// number may come back for a new socket, so every thread's record of what its
// set holds is stale.
void noteClose();

}  // namespace oslink

#endif  // LINUXPORT_OSLINKPRIV_H
