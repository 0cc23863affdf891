// The handle table of the Linux port: socket handles that name Linux descriptors.
//
// A handle is generation << kIndexBits | index into a fixed table, the generation
// counting from 1, so a handle is never 0 or negative and a handle used after its
// close is caught instead of landing on a Linux descriptor number reused at once.
#ifndef LINUXPORT_HANDLES_H
#define LINUXPORT_HANDLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "stack/stack.h"

namespace linuxport {

constexpr int kIndexBits = 10;
constexpr int kSlots = 1 << kIndexBits;
constexpr uint32_t kGenerations = 1u << 20;

// Copying receives on stream sockets read ahead into a buffer of the socket's
// slot: a task that reads a few hundred bytes at a time (the IPv6 echo reads 1500)
// then makes one Linux receive per buffer instead of one per call. Calls asking for
// at least this much read straight into the task's buffer.
constexpr size_t kAheadSize = 65536;

struct Slot {
  std::atomic<int> handle{0};  // the handle while open, 0 while free
  std::atomic<int> fd{-1};
  std::atomic<int> family{0};  // the stack's family and type numbers
  std::atomic<int> type{0};
  std::atomic<int> serial{0};  // creation order since the last reset, for the trace
  uint32_t generation = 0;     // guarded by the table's mutex
  // Read-ahead of a copying stream socket: bytes [aheadPos, aheadLen) of `ahead`
  // are received and not yet handed out. Used by the task that owns the socket;
  // emptied when the handle closes. The buffer stays with the slot once made.
  std::unique_ptr<unsigned char[]> ahead;
  size_t aheadPos = 0;
  size_t aheadLen = 0;

  int osFd() const { return fd.load(std::memory_order_relaxed); }
  int stackFamily() const { return family.load(std::memory_order_relaxed); }
  int stackType() const { return type.load(std::memory_order_relaxed); }
  bool hasAhead() const { return aheadPos < aheadLen; }
};

// Enters a Linux descriptor as a socket of the stack's family and type; returns
// its handle, or INVALID_SOCKET (having closed the descriptor) when the table is
// full.
stk::SOCKET enterHandle(int fd, int family, int type);

// Closes an open handle and its descriptor; false if the handle was not open.
bool closeHandle(stk::SOCKET s);

// The slot of an open handle, or null.
Slot *findHandle(stk::SOCKET s);

// "#n" for an open handle (n counting creations since the last reset), "?value"
// for anything else.
std::string handleLabel(stk::SOCKET s);

// Ends both directions of every open socket, so that any thread blocked in one
// returns.
void shutdownAllHandles();

// Closes every open handle and starts the creation and bad-use counts again.
void closeAllHandles();

int openHandleCount();

// Calls made with a closed, stale or made-up handle, since the last reset.
void countBadHandle();
int badHandleCount();

}  // namespace linuxport

#endif  // LINUXPORT_HANDLES_H
