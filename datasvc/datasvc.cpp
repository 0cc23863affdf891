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

// Opens a listening IPv4 stream socket of `type` on `port` with a backlog of 1.
// Returns the socket, or INVALID_SOCKET with nothing left open.
SOCKET openListener(int type, uint16_t port) {
  sockaddr_in sin;
  SOCKET s = socket(AF_INET, type, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  mmZeroInit(&sin, sizeof(sin));
  sin.sin_len = sizeof(sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (bind(s, (sockaddr *)&sin, sizeof(sin)) < 0 || listen(s, 1) < 0) {
    fdClose(s);
    return INVALID_SOCKET;
  }
  return s;
}

// What one wait of a data task found.
enum Ready { kNothing = 0, kSession = 1, kNewcomer = 2 };

// Waits on the listener and the session (no time limit without a session,
// `limit` with one) and closes a session that stayed quiet for the limit.
// Returns a mask of Ready, or -1 when the wait failed; the session is then
// still open.
int wait(SOCKET slisten, SOCKET *session, timeval *limit) {
  FDSET ibits, obits, xbits;
  int cnt, ready = kNothing;

  fdsetClear(&ibits);
  fdsetAdd(&ibits, slisten);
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
  if (fdsetTestEntry(&ibits, slisten)) ready |= kNewcomer;
  return ready;
}

// Accepts a new client: it becomes the session when there is none, else it is
// closed at once (one client at a time). The caller has served the session's
// own news first, so a session whose client has just gone is closed by now and
// the newcomer that follows it is served instead of turned away.
void admit(SOCKET slisten, SOCKET *session) {
  sockaddr_in sin;
  int len = sizeof(sin);
  SOCKET s = accept(slisten, (sockaddr *)&sin, &len);
  if (s == INVALID_SOCKET) return;
  if (*session == INVALID_SOCKET)
    *session = s;
  else
    fdClose(s);
}

}  // namespace

// Serves the data source on TCP port 1000. A failed request receive or answer
// send ends only the session. On a fatal failure closes what it opened, prints
// "Datasource Fatal Error" and blocks its task.
extern "C" void datasource(void) {
  SOCKET slisten, session = INVALID_SOCKET;
  timeval timeout;
  uint8_t req[4];
  uint32_t have = 0, count;
  int cnt, ready;

  fdOpenSession(TaskSelf());

  slisten = openListener(SOCK_STREAM, 1000);
  if (slisten == INVALID_SOCKET) goto fatal;

  timeout.tv_sec = 15;
  timeout.tv_usec = 0;
  DbgPrintf(1, "Datasource Initialized\n");

  for (;;) {
    ready = wait(slisten, &session, &timeout);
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
    if (ready & kNewcomer) admit(slisten, &session);
  }

fatal:
  if (session != INVALID_SOCKET) fdClose(session);
  if (slisten != INVALID_SOCKET) fdClose(slisten);
  DbgPrintf(1, "Datasource Fatal Error\n");
  TaskBlock(TaskSelf());
}

// Serves the data sink on TCP port 1001: receives without copying and hands each
// buffer straight back. On a fatal failure closes what it opened, prints
// "Datasink Fatal Error" and blocks its task.
extern "C" void datasink(void) {
  SOCKET slisten, session = INVALID_SOCKET;
  timeval timeout;
  void *data;
  HANDLE hbuf;
  int cnt, ready;

  fdOpenSession(TaskSelf());

  slisten = openListener(SOCK_STREAMNC, 1001);
  if (slisten == INVALID_SOCKET) goto fatal;

  timeout.tv_sec = 15;
  timeout.tv_usec = 0;
  DbgPrintf(1, "Datasink Initialized\n");

  for (;;) {
    ready = wait(slisten, &session, &timeout);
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
    if (ready & kNewcomer) admit(slisten, &session);
  }

fatal:
  if (session != INVALID_SOCKET) fdClose(session);
  if (slisten != INVALID_SOCKET) fdClose(slisten);
  DbgPrintf(1, "Datasink Fatal Error\n");
  TaskBlock(TaskSelf());
}
