// The handle-set wait of "stack/stack.h" on Linux.
#include <cstdio>
#include <string>

#include "call.h"
#include "faults.h"
#include "handles.h"
#include "linuxlink.h"
#include "stack/stack.h"
#include "tasks.h"
#include "trace.h"
#include "waitsets.h"

namespace {

std::string limitText(const stk::timeval *limit) {
  if (limit == nullptr) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%d.%06d", static_cast<int>(limit->tv_sec),
                static_cast<int>(limit->tv_usec));
  return text;
}

// An open handle for a wait; bytes read ahead make it readable whatever Linux
// says of it. A closed or made-up handle is counted.
bool resolve(stk::SOCKET s, portcommon::WaitSets::Handle *out) {
  const linuxport::Slot *slot = linuxport::findHandle(s);
  if (slot == nullptr) {
    linuxport::countBadHandle();
    return false;
  }
  *out = {slot->osFd(), slot->hasAhead()};
  return true;
}

std::string setText(const stk::FDSET *set) {
  std::string text = "{";
  if (set != nullptr) {
    for (uint32_t i = 0; i < set->count && i < static_cast<uint32_t>(stk::FDSET_SIZE); ++i) {
      if (i > 0) text += ",";
      text += linuxport::handleLabel(set->fd[i]);
    }
  }
  return text + "}";
}

// Whether a wait asks Linux about the handles. With data read ahead for one
// of them the wait returns at once whatever Linux says, so the question (a
// system call) is asked only every kLookEvery waits of the task, and the
// others' news comes that much later: a task that echoes a stream in pieces of
// 1,500 bytes otherwise asks once per piece, as many calls as its sends.
constexpr int kLookEvery = 8;

bool lookAtOthers(bool atHand) {
  thread_local int skipped = 0;
  if (atHand && skipped < kLookEvery - 1) {
    ++skipped;
    return false;
  }
  skipped = 0;
  return true;
}

}  // namespace

namespace stk {

int fdSelect(int width, FDSET *readset, FDSET *writeset, FDSET *exceptset, timeval *limit) {
  (void)width;  // every handle in the sets is waited on, whatever their numbers
  linuxport::CallRecord call(linuxport::Call::kFdSelect);
  if (linuxport::tracing())
    call.describe("fdSelect(" + setText(readset) + "," + setText(writeset) + "," +
                  setText(exceptset) + "," + limitText(limit) + ")");
  if (!call.session() || call.injected() || !call.check(!linuxport::stopping(), "stopping"))
    return call.failed();

  portcommon::WaitSets wait;
  int64_t us;
  if (const char *why = wait.gather(readset, writeset, exceptset, resolve)) return call.fail(why);
  if (!wait.limit(limit, &us)) return call.fail("bad argument");
  // Tests may shorten every limit (linuxport::setTimeScale).
  const int64_t timeoutNs = us < 0 ? -1 : us * 1000 / linuxport::timeScale();
  linuxlink::Error err = linuxlink::Error::kNone;
  if (lookAtOthers(wait.atHandSuffices()) &&
      linuxlink::waitReady(wait.items(), wait.count(), timeoutNs, &err) < 0)
    return call.fail(err);
  const int ready = wait.finish();
  return call.end(ready);
}

}  // namespace stk
