// One call of the stack interface on its way through the Linux port.
//
// Every socket call opens the same way: the calling task must have opened its
// descriptor session, the handle must be open and of a kind the call takes, the
// arguments must make sense, and a test may have asked for this very call to
// fail. A CallRecord does those checks and keeps the first reason one of them gave, or
// the lower half's error; when tracing, its entry then reads
// "name(#n[,arg])=result", with the reason after a failure:
//   recv(#1)=-1 connection reset        bind(#2,16)=-1 injected
#ifndef LINUXPORT_CALL_H
#define LINUXPORT_CALL_H

#include <climits>
#include <string>

#include "handles.h"
#include "kinds.h"
#include "linuxlink.h"
#include "linuxport/control.h"
#include "stack/stack.h"

namespace linuxport {

using portcommon::kAnySocket;
using portcommon::kAnyStream;
using portcommon::kDatagram;
using portcommon::kNoCopyStream;
using portcommon::kPlainStream;

class CallRecord {
 public:
  static constexpr int kNoArg = INT_MIN;

  // A call that names no socket; describe() gives its trace text.
  explicit CallRecord(linuxport::Call id) : id_(id) {}
  // A call on socket s, traced as "name(#n)" or "name(#n,arg)".
  CallRecord(linuxport::Call id, const char *name, stk::SOCKET s, int arg = kNoArg);

  // Sets the trace text; only worth building while tracing().
  void describe(std::string text) { text_ = std::move(text); }

  // True when the calling task has opened its session.
  bool session();
  // The session check, then the slot of handle s if it is open and of one of
  // `kinds`; null otherwise (a closed or made-up handle is counted).
  Slot *open(stk::SOCKET s, unsigned kinds);
  // `valid` passed through; on false the call fails for `why`.
  bool check(bool valid, const char *why = "bad argument");
  // The address record addr (len bytes) as an endpoint of the slot's own
  // family; on false the call fails for "bad address".
  bool address(const Slot *slot, const stk::sockaddr *addr, int len, linuxlink::Endpoint *ep);
  // True when a test asked for this call to fail, which it then does.
  bool injected();

  // Ends the call with a result, tracing it.
  int end(int result);
  // Ends the call with a new handle, traced as its label.
  stk::SOCKET endWithHandle(stk::SOCKET made);
  // Ends the call with -1 for the reason a check gave.
  int failed();
  // Ends the call with -1 for the lower half's error, or for `why`.
  int fail(linuxlink::Error err);
  int fail(const char *why);

 private:
  linuxport::Call id_;
  std::string text_;
  const char *why_ = "failed";
};

}  // namespace linuxport

#endif  // LINUXPORT_CALL_H
