// The echo service tasks (RFC 862: echo whatever arrives), TCP and UDP on port 7.
//
// Each task waits on its listening socket, its datagram socket and, while a client
// is connected, its one TCP session. A session idle for 15 seconds is closed; a
// second client while one is served is accepted and closed at once.
#include <cstdint>

#include "reflector.h"
#include "stack/stack.h"

using namespace stk;

// Serves IPv4 echo. Receives without copying: every echo goes out straight from
// the stack's receive buffer, which is released right after. On a fatal failure
// closes what it opened, prints "Reflector Fatal Error" and blocks its task.
extern "C" void reflector(void) {
  SOCKET stcp = INVALID_SOCKET;
  SOCKET sudp = INVALID_SOCKET;
  SOCKET session = INVALID_SOCKET;
  SOCKET s;
  sockaddr_in sin;
  FDSET ibits, obits, xbits;
  timeval timeout;
  void *data;
  HANDLE hbuf;
  int cnt, len;

  fdOpenSession(TaskSelf());

  stcp = socket(AF_INET, SOCK_STREAMNC, IPPROTO_TCP);
  if (stcp == INVALID_SOCKET) goto fatal;

  mmZeroInit(&sin, sizeof(sin));
  sin.sin_len = sizeof(sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(7);

  if (bind(stcp, (sockaddr *)&sin, sizeof(sin)) < 0 || listen(stcp, 1) < 0) goto fatal;

  sudp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sudp == INVALID_SOCKET) goto fatal;
  if (bind(sudp, (sockaddr *)&sin, sizeof(sin)) < 0) goto fatal;

  // The only write of the time limit: every wait with a session passes it as is.
  timeout.tv_sec = 15;
  timeout.tv_usec = 0;
  DbgPrintf(1, "Reflector Initialized\n");

  for (;;) {
    fdsetClear(&ibits);
    fdsetAdd(&ibits, stcp);
    fdsetAdd(&ibits, sudp);
    if (session != INVALID_SOCKET) fdsetAdd(&ibits, session);
    fdsetClear(&obits);
    fdsetClear(&xbits);

    // No time limit without a session; with one, 15 quiet seconds end it.
    cnt = fdSelect(4, &ibits, &obits, &xbits, session == INVALID_SOCKET ? 0 : &timeout);
    if (cnt < 0) goto fatal;
    if (cnt == 0 && session != INVALID_SOCKET) {
      fdClose(session);
      session = INVALID_SOCKET;
    }

    if (fdsetTestEntry(&ibits, stcp)) {
      len = sizeof(sin);
      s = accept(stcp, (sockaddr *)&sin, &len);
      if (s != INVALID_SOCKET) {
        if (session == INVALID_SOCKET)
          session = s;
        else
          fdClose(s);  // one client at a time
      }
    }

    if (session != INVALID_SOCKET && fdsetTestEntry(&ibits, session)) {
      cnt = recvnc(session, &data, 0, &hbuf);
      if (cnt <= 0) {
        fdClose(session);
        session = INVALID_SOCKET;
      } else {
        if (send(session, data, cnt, 0) < 0) {
          fdClose(session);
          session = INVALID_SOCKET;
        }
        recvncfree(hbuf);
      }
    }

    if (fdsetTestEntry(&ibits, sudp)) {
      len = sizeof(sin);
      cnt = recvncfrom(sudp, &data, 0, (sockaddr *)&sin, &len, &hbuf);
      if (cnt >= 0) {
        // An empty datagram is answered with an empty one.
        sendto(sudp, data, cnt, 0, (sockaddr *)&sin, sizeof(sin));
        recvncfree(hbuf);
      }
    }
  }

fatal:
  if (session != INVALID_SOCKET) fdClose(session);
  if (stcp != INVALID_SOCKET) fdClose(stcp);
  if (sudp != INVALID_SOCKET) fdClose(sudp);
  DbgPrintf(1, "Reflector Fatal Error\n");
  TaskBlock(TaskSelf());
}

// Serves IPv6 echo, copying into one 1500-byte buffer shared by TCP and UDP, so a
// longer stream write is echoed in pieces of at most 1500 bytes. On a fatal
// failure closes what it opened, prints "V6Reflector Fatal Error" and blocks.
extern "C" void v6reflector(void) {
  SOCKET stcp = INVALID_SOCKET;
  SOCKET sudp = INVALID_SOCKET;
  SOCKET session = INVALID_SOCKET;
  SOCKET s;
  sockaddr_in6 sin6;
  FDSET ibits, obits, xbits;
  timeval timeout;
  char buf[1500];
  int cnt, len;

  fdOpenSession(TaskSelf());

  stcp = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (stcp == INVALID_SOCKET) goto fatal;

  // The length byte stays 0: the family and the length argument say it all.
  mmZeroInit(&sin6, sizeof(sin6));
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(7);

  if (bind(stcp, (sockaddr *)&sin6, sizeof(sin6)) < 0 || listen(stcp, 1) < 0) goto fatal;

  sudp = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (sudp == INVALID_SOCKET) goto fatal;
  if (bind(sudp, (sockaddr *)&sin6, sizeof(sin6)) < 0) goto fatal;

  timeout.tv_sec = 15;
  timeout.tv_usec = 0;
  DbgPrintf(1, "V6Reflector Initialized\n");

  for (;;) {
    fdsetClear(&ibits);
    fdsetAdd(&ibits, stcp);
    fdsetAdd(&ibits, sudp);
    if (session != INVALID_SOCKET) fdsetAdd(&ibits, session);
    fdsetClear(&obits);
    fdsetClear(&xbits);

    cnt = fdSelect(4, &ibits, &obits, &xbits, session == INVALID_SOCKET ? 0 : &timeout);
    if (cnt < 0) goto fatal;
    if (cnt == 0 && session != INVALID_SOCKET) {
      fdClose(session);
      session = INVALID_SOCKET;
    }

    if (fdsetTestEntry(&ibits, stcp)) {
      len = sizeof(sin6);
      s = accept(stcp, (sockaddr *)&sin6, &len);
      if (s != INVALID_SOCKET) {
        if (session == INVALID_SOCKET)
          session = s;
        else
          fdClose(s);
      }
    }

    if (session != INVALID_SOCKET && fdsetTestEntry(&ibits, session)) {
      cnt = recv(session, buf, sizeof(buf), 0);
      if (cnt <= 0 || send(session, buf, cnt, 0) < 0) {
        fdClose(session);
        session = INVALID_SOCKET;
      }
    }

    if (fdsetTestEntry(&ibits, sudp)) {
      len = sizeof(sin6);
      cnt = recvfrom(sudp, buf, sizeof(buf), 0, (sockaddr *)&sin6, &len);
      if (cnt >= 0) sendto(sudp, buf, cnt, 0, (sockaddr *)&sin6, sizeof(sin6));
    }
  }

fatal:
  if (session != INVALID_SOCKET) fdClose(session);
  if (stcp != INVALID_SOCKET) fdClose(stcp);
  if (sudp != INVALID_SOCKET) fdClose(sudp);
  DbgPrintf(1, "V6Reflector Fatal Error\n");
  TaskBlock(TaskSelf());
}
