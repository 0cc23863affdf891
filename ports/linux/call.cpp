// One call of the stack interface on its way through the Linux port; see call.h.
#include "call.h"
#include "address.h"
#include "faults.h"
#include "tasks.h"
#include "trace.h"

namespace linuxport {
// The trace text is built only while tracing, so an untraced call makes no string; an arg of
// kNoArg leaves the argument out, giving "recv(#1)" rather than "recv(#1,n)".
CallRecord::CallRecord(linuxport::Call id, const char *name, stk::SOCKET s, int arg) : id_(id) {
  if (!tracing()) return;
  text_.append(name).append("(").append(handleLabel(s));
  if (arg != kNoArg) text_.append(",").append(std::to_string(arg));
  text_.append(")");
}

bool CallRecord::session() { return check(sessionOpen(), "no session"); }

// Callers stop at the first false, so why_ keeps that first reason; a handle that is not open is
// counted as a bad use, and only an open one has its kind checked.
Slot *CallRecord::open(stk::SOCKET s, unsigned kinds) {
  if (!session()) return nullptr;
  Slot *slot = findHandle(s);
  if (slot == nullptr) {
    countBadHandle();
    why_ = "bad handle";
    return nullptr;
  }
  if (!check(portcommon::takes(kinds, slot->stackType()), "wrong socket type")) return nullptr;
  return slot;
}

bool CallRecord::check(bool valid, const char *why) {
  if (!valid) why_ = why;
  return valid;
}

// Both the layout and the version must fit: an IPv6 record given to an IPv4 socket fails as "bad
// address".
bool CallRecord::address(const Slot *slot, const stk::sockaddr *addr, int len,
                         linuxlink::Endpoint *ep) {
  return check(portcommon::toEndpoint(addr, len, ep) &&
                   ep->version == portcommon::versionOf(slot->stackFamily()),
               "bad address");
}

// check() gets the negation, so an injected failure records "injected" and the result is true.
bool CallRecord::injected() { return !check(!injectedFailure(id_), "injected"); }

int CallRecord::end(int result) {
  if (tracing()) {
    std::string line = text_ + "=" + std::to_string(result);
    if (result < 0) line += std::string(" ") + why_;
    traceLine(std::move(line));
  }
  return result;
}

stk::SOCKET CallRecord::endWithHandle(stk::SOCKET made) {
  // INVALID_SOCKET comes from enterHandle() on a full table, which has already closed the
  // descriptor.
  if (made == stk::INVALID_SOCKET) return fail("handle table full");
  if (tracing()) traceLine(text_ + "=" + handleLabel(made));
  return made;
}

int CallRecord::failed() { return end(-1); }

int CallRecord::fail(linuxlink::Error err) { return fail(linuxlink::errorName(err)); }

int CallRecord::fail(const char *why) {
  why_ = why;
  return end(-1);
}

}  // namespace linuxport
