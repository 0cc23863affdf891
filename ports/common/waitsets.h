// The three handle sets of one fdSelect(), flattened for a port's lower half
// to wait on, and afterwards cut down to their ready handles. Shared by every
// port; target-clean.
#ifndef PORTS_WAITSETS_H
#define PORTS_WAITSETS_H

#include <cstdint>

#include "endpoint.h"
#include "stack/stack.h"

namespace portcommon {

class WaitSets {
 public:
  // What a port knows of one handle: its descriptor, and whether data is
  // already at hand for it in the port, which makes it readable without a wait.
  struct Handle {
    int fd;
    bool atHand;
  };
  // Looks a handle up; false for one that is not open.
  using Resolve = bool (*)(stk::SOCKET s, Handle *out);

  // Gathers the sets (any may be null). Returns null, or why it cannot wait:
  // "bad argument" for a set that counts more handles than it holds, "bad
  // handle" for one that resolve rejects.
  const char *gather(stk::FDSET *readset, stk::FDSET *writeset, stk::FDSET *exceptset,
                     Resolve resolve);

  // The wait's limit in microseconds into *us, negative for none, 0 when a
  // handle has data at hand. The record is only read: the tasks fill it once
  // and pass it to every wait. False for a record out of range.
  bool limit(const stk::timeval *tv, int64_t *us) const;

  WaitItem *items() { return items_; }
  int count() const { return count_; }
  // True when a handle has data at hand and the wait asks only about reads:
  // the wait's answer is then right without asking the stack, if late for the
  // others. A question about writes or exceptions always needs the stack.
  bool atHandSuffices() const { return anyAtHand_ && readsOnly_; }

  // After the wait: handles with data at hand count as readable, and each set
  // keeps only its ready handles, in their order. Returns how many are ready.
  int finish();

 private:
  stk::FDSET *sets_[3] = {};
  WaitItem items_[3 * stk::FDSET_SIZE];
  bool atHand_[3 * stk::FDSET_SIZE];
  int count_ = 0;
  bool anyAtHand_ = false;
  bool readsOnly_ = true;
};

}  // namespace portcommon

#endif  // PORTS_WAITSETS_H
