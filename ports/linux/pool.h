// The no-copy buffer pool of the Linux port: recvnc() and recvncfrom() lend its
// buffers to the tasks, recvncfree() takes them back.
//
// A fixed number of buffers, each holding the largest datagram whole. A lent
// buffer's handle carries its index and a count of lendings, so a buffer handed
// back twice, or a handle never lent, is caught and counted.
#ifndef LINUXPORT_POOL_H
#define LINUXPORT_POOL_H

#include <cstddef>

#include "stack/stack.h"

namespace linuxport {

constexpr int kBuffers = 16;
constexpr size_t kBufferSize = 65536;

// Takes a free buffer; returns its index, or -1 when all are out.
int takeBuffer();

// Puts back a buffer taken and never lent.
void putBuffer(int index);

unsigned char *bufferData(int index);

// Lends buffer `index` to the task; returns the handle that releases it.
stk::HANDLE lendBuffer(int index);

// Takes back a lent buffer; false (and counted) for a handle that is not out.
bool releaseBuffer(stk::HANDLE hbuf);

int outstandingBufferCount();
int badFreeCount();

// Forgets every lending and the bad-free count.
void resetPool();

}  // namespace linuxport

#endif  // LINUXPORT_POOL_H
