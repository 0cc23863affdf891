// The handle-set wait of "stack/stack.h" on Linux.
#include <cstdio>
#include <string>

#include "call.h"
#include "faults.h"
#include "handles.h"
#include "oslink.h"
#include "stack/stack.h"
#include "tasks.h"
#include "trace.h"

namespace {

std::string limitText(const stk::timeval *limit) {
  if (limit == nullptr) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%d.%06d", static_cast<int>(limit->tv_sec),
                static_cast<int>(limit->tv_usec));
  return text;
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

}  // namespace

namespace stk {

int fdSelect(int width, FDSET *readset, FDSET *writeset, FDSET *exceptset, timeval *limit) {
  (void)width;  // every handle in the sets is waited on, whatever their numbers
  linuxport::Call call(hosted::Call::kFdSelect);
  if (linuxport::tracing())
    call.describe("fdSelect(" + setText(readset) + "," + setText(writeset) + "," +
                  setText(exceptset) + "," + limitText(limit) + ")");
  if (!call.session() || call.injected() || !call.check(!linuxport::stopping(), "stopping"))
    return call.failed();

  FDSET *sets[3] = {readset, writeset, exceptset};
  oslink::WaitItem items[3 * FDSET_SIZE];
  bool buffered[3 * FDSET_SIZE];
  bool anyBuffered = false;
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    if (sets[k]->count > static_cast<uint32_t>(FDSET_SIZE)) return call.fail("bad argument");
    for (uint32_t i = 0; i < sets[k]->count; ++i) {
      linuxport::Slot *slot = linuxport::findHandle(sets[k]->fd[i]);
      if (slot == nullptr) {
        linuxport::countBadHandle();
        return call.fail("bad handle");
      }
      items[n] = oslink::WaitItem{slot->osFd(), k == 0, k == 1, k == 2, false, false, false};
      // Bytes read ahead make a socket readable whatever Linux says of it.
      buffered[n] = k == 0 && slot->hasAhead();
      anyBuffered = anyBuffered || buffered[n];
      ++n;
    }
  }

  int64_t timeoutNs = -1;
  if (limit != nullptr) {
    // The record is only read: the tasks fill it once and pass it to every wait.
    int64_t sec = limit->tv_sec, usec = limit->tv_usec;
    if (sec < 0 || usec < 0 || usec >= 1000000) return call.fail("bad argument");
    timeoutNs = (sec * 1000000000 + usec * 1000) / linuxport::timeScale();
  }
  // With bytes already at hand the wait only looks at the others, without waiting.
  if (anyBuffered) timeoutNs = 0;
  oslink::Error err = oslink::Error::kNone;
  int ready = oslink::waitReady(items, n, timeoutNs, &err);
  if (ready < 0) return call.fail(err);
  if (anyBuffered) {
    ready = 0;
    for (int i = 0; i < n; ++i) {
      if (buffered[i]) items[i].read = true;
      if (items[i].read || items[i].write || items[i].except) ++ready;
    }
  }

  // Keep in each set only its ready handles, in their order.
  n = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < sets[k]->count; ++i, ++n) {
      if (items[n].read || items[n].write || items[n].except) sets[k]->fd[kept++] = sets[k]->fd[i];
    }
    sets[k]->count = kept;
  }
  return call.end(ready);
}

int fdsetTestEntry(FDSET *set, SOCKET s) {
  if (set == nullptr) return 0;
  for (uint32_t i = 0; i < set->count && i < static_cast<uint32_t>(FDSET_SIZE); ++i)
    if (set->fd[i] == s) return 1;
  return 0;
}

}  // namespace stk
