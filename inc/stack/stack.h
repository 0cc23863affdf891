// The target network stack and task-kernel interface, as the target tasks see it.
//
// This header is all that target code (reflector/, datasvc/, tools/cgi/) knows of the
// stack. Each port under ports/ serves it, and the header "stackport.h" that the
// build puts on the include path decides the linkage of the calls:
//   inc/linkage/c/stackport.h     C linkage: the symbols a board's stack exports
//   inc/linkage/cxx/stackport.h   C++ linkage: stk::socket and friends never meet libc's
// Target sources are identical for every port and either linkage.
#ifndef STACK_STACK_H
#define STACK_STACK_H

#include <cstddef>
#include <cstdint>

#include "stackport.h"

namespace stk {

// A socket handle. INVALID_SOCKET means none, or a failed socket()/accept().
typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;

// Task handles and no-copy buffer handles are opaque to the caller.
typedef void *HANDLE;

// Address families, socket types and protocols, as the stack numbers them.
constexpr int AF_INET = 2;
constexpr int AF_INET6 = 10;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int SOCK_STREAMNC = 4;  // stream socket whose data is received with recvnc()
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;

// Address records. Every layout starts with a length byte and a family byte; the
// port is in network byte order. The family byte and the length passed with the
// record decide which layout is meant; an IPv6 record may leave its length byte 0.
struct sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  uint8_t sa_data[14];
};

struct sockaddr_in {  // 16 bytes
  uint8_t sin_len;
  uint8_t sin_family;
  uint16_t sin_port;
  uint8_t sin_addr[4];
  uint8_t sin_zero[8];
};

struct sockaddr_in6 {  // 28 bytes
  uint8_t sin6_len;
  uint8_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};

static_assert(sizeof(sockaddr) == 16, "sockaddr is 16 bytes");
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");

// A handle set: a count and room for FDSET_SIZE handles, the first `count` in use.
constexpr int FDSET_SIZE = 16;
struct FDSET {
  uint32_t count;
  SOCKET fd[FDSET_SIZE];
};
static_assert(sizeof(FDSET) == 68, "FDSET is a count and 16 handles");

// A time limit for fdSelect().
struct timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Host-to-network order for a 16-bit value, whatever the CPU's byte order.
inline uint16_t htons(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint16_t r;
  __builtin_memcpy(&r, b, sizeof r);
  return r;
}

inline void fdsetClear(FDSET *set) { set->count = 0; }

// Adds a handle to a set; a full set is left as it is.
inline void fdsetAdd(FDSET *set, SOCKET s) {
  if (set->count < static_cast<uint32_t>(FDSET_SIZE)) set->fd[set->count++] = s;
}

STACK_API_BEGIN

// Task kernel. fdOpenSession() opens the task's descriptor session, which every
// socket call needs.
HANDLE TaskSelf(void);           // the calling task
void TaskBlock(HANDLE task);     // blocks the task until someone unblocks it
int fdOpenSession(HANDLE task);  // 0, or negative on failure

// Sockets. Calls return a negative value (socket/accept: INVALID_SOCKET) on failure.
SOCKET socket(int domain, int type, int protocol);
int bind(SOCKET s, sockaddr *addr, int addrlen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr *addr, int *addrlen);
int recv(SOCKET s, void *buf, int len, int flags);
int recvfrom(SOCKET s, void *buf, int len, int flags, sockaddr *from, int *fromlen);
int send(SOCKET s, void *buf, int len, int flags);
int sendto(SOCKET s, void *buf, int len, int flags, sockaddr *to, int tolen);
int fdClose(SOCKET s);

// No-copy receives: *pbuf points into a stack-owned buffer that must be handed
// back with recvncfree(*hbuf) whenever the count is positive (recvncfrom: 0 or more).
int recvnc(SOCKET s, void **pbuf, int flags, HANDLE *hbuf);
int recvncfrom(SOCKET s, void **pbuf, int flags, sockaddr *from, int *fromlen, HANDLE *hbuf);
void recvncfree(HANDLE hbuf);

// Waits until a handle in one of the sets is ready or the limit passes (none: no
// limit). Returns the number of ready handles, 0 on time-out, negative on failure;
// each set then holds only its ready handles. The time-limit record is not written.
int fdSelect(int width, FDSET *readset, FDSET *writeset, FDSET *exceptset, timeval *limit);
int fdsetTestEntry(FDSET *set, SOCKET s);  // non-zero when s is in the set

// Debug output and memory.
void DbgPrintf(int level, const char *format, ...);
void mmZeroInit(void *p, uint32_t size);

STACK_API_END

}  // namespace stk

#endif  // STACK_STACK_H
