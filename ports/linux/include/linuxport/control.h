// Control of the Linux port, for the programs and tests that run target tasks on
// a PC. Target code never sees this header: it knows only "stack/stack.h".
//
// Tasks run as threads. The port counts what the tasks leave behind (open handles,
// unreturned no-copy buffers, uses of stale handles), keeps the debug lines they
// printed, can record every stack call they make, and can make a chosen call fail.
#ifndef LINUXPORT_CONTROL_H
#define LINUXPORT_CONTROL_H

#include <string>
#include <vector>

namespace linuxport {

// The stack calls that can be made to fail.
enum class Call {
  kFdOpenSession,
  kSocket,
  kBind,
  kListen,
  kAccept,
  kRecv,
  kRecvfrom,
  kSend,
  kSendto,
  kFdClose,
  kRecvnc,
  kRecvncfrom,
  kFdSelect,
};

// Tasks start through port::startTask() (port/control.h), each on a thread of
// its own; its number names it here.

// Waits at most `ms` milliseconds until task `id` has blocked itself with
// TaskBlock(); true if it has.
bool waitBlocked(int id, int ms);

// True once task `id` has returned from its entry function.
bool taskFinished(int id);

// Stops every task: pending and later waits fail, blocked sockets are shut down,
// TaskBlock() returns, and the threads are joined. The port is usable again after.
void stopTasks();

// Forgets injected failures, the trace, the debug lines and the counters, and
// closes any handle still open. Call with no task running.
void reset();

// Makes the nth call of `call` from now on fail (1 = the next one). Each call has
// one such counter; a new failCall() replaces it.
void failCall(Call call, int nth);

// With false, sockets of the IPv6 family cannot be created, as on a host without
// IPv6.
void setIpv6Available(bool available);

// Divides every time limit given to fdSelect() by `divisor` (at least 1), so that
// tests can see a task's time-outs without waiting for them in real time.
void setTimeScale(int divisor);

// Records every stack call while on. Handles appear as #1, #2 ... in the order the
// port created them since the last reset(); the entry shows the call, its
// arguments of interest and its result, for instance "bind(#1,16)=0", and after a
// failure why it failed: "bind(#2,16)=-1 address in use", "recv(#3)=-1 connection
// reset", "send(#3,1)=-1 injected", "socket(2,2,17)=-1 no session".
void setTracing(bool on);
std::vector<std::string> trace();

// The debug lines printed since the last reset(), each as printed.
std::vector<std::string> debugLines();
// Waits at most `ms` milliseconds until `line` has been printed; true if it has.
bool waitDebugLine(const std::string &line, int ms);
// Copies every debug line to standard error as it is printed.
void setDebugEcho(bool on);
// Drops every later debug line, echoed or kept (for a quiet shutdown).
void muteDebug(bool on);

// What the tasks have left behind, and misuse seen since the last reset(); the
// same figures as port::counters() gives.
int openHandles();         // sockets created and not yet closed
int outstandingBuffers();  // no-copy buffers handed out and not yet returned
int badHandleUses();       // calls made with a closed, stale or made-up handle
int badBufferFrees();      // recvncfree() of a buffer that was not out

}  // namespace linuxport

#endif  // LINUXPORT_CONTROL_H
