// The data source (TCP 1000) and data sink (TCP 1001) tasks.
#include <cstdint>
#include <cstring>

#include "datasvc.h"
#include "stack/stack.h"

using namespace stk;

namespace {

// Answers are sent from this constant block, in sends of up to its whole size, so
// that a block asked for goes out in few large writes. It lives in read-only
// memory; its size is a multiple of 256, so byte k of any answer is k mod 256.
// 46848 bytes (183 x 256) is the least such size that holds recv's 46720-byte
// block, which then goes out in one send instead of three: each send on a
// connection without write delays is pushed out and wakes the reader on its own.
// The price is 30 KiB more of flash than a 16 KiB block.
constexpr uint32_t kChunk = 46848;
constexpr uint32_t kMaxRequest = 16u << 20;

struct Pattern {
  uint8_t b[kChunk];
  constexpr Pattern() : b() {
    for (uint32_t i = 0; i < kChunk; ++i) b[i] = static_cast<uint8_t>(i);
  }
};
constexpr Pattern kPattern;

// Sends `count` bytes of the pattern on the session. Returns 0, or -1 when a send
// fails or makes no progress.
int sendBlock(SOCKET session, uint32_t count) {
  uint32_t sent = 0, off, n;
  int cnt;
  while (sent < count) {
    off = sent % kChunk;
    n = count - sent;
    if (n > kChunk - off) n = kChunk - off;
    cnt = send(session, (void *)(kPattern.b + off), static_cast<int>(n), 0);
    if (cnt <= 0) return -1;
    sent += static_cast<uint32_t>(cnt);
  }
  return 0;
}

// Opens a listening stream socket of `family` and `type` on `port` with a
// backlog of 1. Returns the socket, or INVALID_SOCKET with nothing left open.
SOCKET openListener(int family, int type, uint16_t port) {
  sockaddr_in6 sa;  // an IPv4 address record is a shorter prefix of the same
  sockaddr_in *sin = (sockaddr_in *)&sa;
  int len = static_cast<int>(family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  SOCKET s = socket(family, type, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  mmZeroInit(&sa, sizeof(sa));
  sin->sin_len = static_cast<uint8_t>(len);
  sin->sin_family = static_cast<uint8_t>(family);
  sin->sin_port = htons(port);
  if (bind(s, (sockaddr *)&sa, len) < 0 || listen(s, 1) < 0) {
    fdClose(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A data service listens on both families, and still serves one client at a
// time. A stack without IPv6 leaves `v6` INVALID_SOCKET: the service then
// serves IPv4 alone.
struct Listeners {
  SOCKET v4, v6;
};

bool openListeners(int type, uint16_t port, Listeners *l) {
  l->v4 = openListener(AF_INET, type, port);
  l->v6 = l->v4 == INVALID_SOCKET ? INVALID_SOCKET : openListener(AF_INET6, type, port);
  return l->v4 != INVALID_SOCKET;
}

void closeListeners(Listeners *l) {
  if (l->v4 != INVALID_SOCKET) fdClose(l->v4);
  if (l->v6 != INVALID_SOCKET) fdClose(l->v6);
}

// What one wait of a data task found.
enum Ready { kNothing = 0, kSession = 1, kNewcomer4 = 2, kNewcomer6 = 4 };

// Waits on the listeners and the session (no time limit without a session,
// `limit` with one) and closes a session that stayed quiet for the limit.
// Returns a mask of Ready, or -1 when the wait failed; the session is then
// still open.
int wait(const Listeners &l, SOCKET *session, timeval *limit) {
  FDSET ibits, obits, xbits;
  int cnt, ready = kNothing;

  fdsetClear(&ibits);
  fdsetAdd(&ibits, l.v4);
  if (l.v6 != INVALID_SOCKET) fdsetAdd(&ibits, l.v6);
  if (*session != INVALID_SOCKET) fdsetAdd(&ibits, *session);
  fdsetClear(&obits);
  fdsetClear(&xbits);

  cnt = fdSelect(4, &ibits, &obits, &xbits, *session == INVALID_SOCKET ? 0 : limit);
  if (cnt < 0) return -1;
  if (cnt == 0 && *session != INVALID_SOCKET) {
    fdClose(*session);
    *session = INVALID_SOCKET;
  }
  if (*session != INVALID_SOCKET && fdsetTestEntry(&ibits, *session)) ready |= kSession;
  if (fdsetTestEntry(&ibits, l.v4)) ready |= kNewcomer4;
  if (l.v6 != INVALID_SOCKET && fdsetTestEntry(&ibits, l.v6)) ready |= kNewcomer6;
  return ready;
}

// Accepts a new client: it becomes the session when there is none, else it is
// closed at once (one client at a time). The caller has served the session's
// own news first, so a session whose client has just gone is closed by now and
// the newcomer that follows it is served instead of turned away.
void admit(SOCKET slisten, SOCKET *session) {
  sockaddr_in6 sa;  // room for a peer of either family
  int len = sizeof(sa);
  SOCKET s = accept(slisten, (sockaddr *)&sa, &len);
  if (s == INVALID_SOCKET) return;
  if (*session == INVALID_SOCKET)
    *session = s;
  else
    fdClose(s);
}

// Admits whoever waits on the listeners that `ready` names.
void admitAll(const Listeners &l, int ready, SOCKET *session) {
  if (ready & kNewcomer4) admit(l.v4, session);
  if (ready & kNewcomer6) admit(l.v6, session);
}

}  // namespace

// Serves the data source on TCP port 1000. A failed request receive or answer
// send ends only the session. On a fatal failure closes what it opened, prints
// "Datasource Fatal Error" and blocks its task.
extern "C" void datasource(void) {
  Listeners listeners = {INVALID_SOCKET, INVALID_SOCKET};
  SOCKET session = INVALID_SOCKET;
  timeval timeout;
  uint8_t req[4];
  uint32_t have = 0, count;
  int cnt, ready;

  fdOpenSession(TaskSelf());

  if (!openListeners(SOCK_STREAM, 1000, &listeners)) goto fatal;

  timeout.tv_sec = 15;
  timeout.tv_usec = 0;
  DbgPrintf(1, "Datasource Initialized\n");

  for (;;) {
    ready = wait(listeners, &session, &timeout);
    if (ready < 0) goto fatal;
    if (session == INVALID_SOCKET) have = 0;  // none, or a quiet one was closed
    if (ready & kSession) {
      // Ask only for the rest of the request: later requests stay in the stack.
      cnt = recv(session, req + have, static_cast<int>(4 - have), 0);
      if (cnt > 0) have += static_cast<uint32_t>(cnt);
      if (cnt > 0 && have == 4) {
        have = 0;
        std::memcpy(&count, req, sizeof(count));
        // A count past the limit is no sensible request: drop the client
        // rather than keep the task sending for minutes.
        if (count > kMaxRequest || sendBlock(session, count) < 0) cnt = -1;
      }
      if (cnt <= 0) {
        fdClose(session);
        session = INVALID_SOCKET;
        have = 0;
      }
    }
    admitAll(listeners, ready, &session);
  }

fatal:
  if (session != INVALID_SOCKET) fdClose(session);
  closeListeners(&listeners);
  DbgPrintf(1, "Datasource Fatal Error\n");
  TaskBlock(TaskSelf());
}

// Serves the data sink on TCP port 1001: receives without copying and hands each
// buffer straight back. On a fatal failure closes what it opened, prints
// "Datasink Fatal Error" and blocks its task.
extern "C" void datasink(void) {
  Listeners listeners = {INVALID_SOCKET, INVALID_SOCKET};
  SOCKET session = INVALID_SOCKET;
  timeval timeout;
  void *data;
  HANDLE hbuf;
  int cnt, ready;

  fdOpenSession(TaskSelf());

  if (!openListeners(SOCK_STREAMNC, 1001, &listeners)) goto fatal;

  timeout.tv_sec = 15;
  timeout.tv_usec = 0;
  DbgPrintf(1, "Datasink Initialized\n");

  for (;;) {
    ready = wait(listeners, &session, &timeout);
    if (ready < 0) goto fatal;
    if (ready & kSession) {
      cnt = recvnc(session, &data, 0, &hbuf);
      if (cnt > 0) {
        recvncfree(hbuf);
      } else {
        fdClose(session);
        session = INVALID_SOCKET;
      }
    }
    admitAll(listeners, ready, &session);
  }

fatal:
  if (session != INVALID_SOCKET) fdClose(session);
  closeListeners(&listeners);
  DbgPrintf(1, "Datasink Fatal Error\n");
  TaskBlock(TaskSelf());
}
