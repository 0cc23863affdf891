// The three handle sets of one fdSelect(), see waitsets.h, and the test of a
// handle set that every port serves the same way.
#include "waitsets.h"

namespace portcommon {

const char *WaitSets::gather(stk::FDSET *readset, stk::FDSET *writeset, stk::FDSET *exceptset,
                             Resolve resolve) {
  sets_[0] = readset;
  sets_[1] = writeset;
  sets_[2] = exceptset;
  count_ = 0;
  anyAtHand_ = false;
  readsOnly_ = true;
  for (int k = 0; k < 3; ++k) {
    if (sets_[k] == nullptr) continue;
    if (sets_[k]->count > static_cast<uint32_t>(stk::FDSET_SIZE)) return "bad argument";
    for (uint32_t i = 0; i < sets_[k]->count; ++i) {
      Handle h;
      if (!resolve(sets_[k]->fd[i], &h)) return "bad handle";
      items_[count_] = WaitItem{h.fd, k == 0, k == 1, k == 2, false, false, false};
      atHand_[count_] = k == 0 && h.atHand;
      anyAtHand_ = anyAtHand_ || atHand_[count_];
      readsOnly_ = readsOnly_ && k == 0;
      ++count_;
    }
  }
  return nullptr;
}

bool WaitSets::limit(const stk::timeval *tv, int64_t *us) const {
  *us = -1;
  if (tv != nullptr) {
    if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) return false;
    *us = int64_t{tv->tv_sec} * 1000000 + tv->tv_usec;
  }
  // With data at hand the wait only looks at the others, without waiting.
  if (anyAtHand_) *us = 0;
  return true;
}

int WaitSets::finish() {
  int ready = 0;
  for (int i = 0; i < count_; ++i) {
    if (atHand_[i]) items_[i].read = true;
    if (items_[i].read || items_[i].write || items_[i].except) ++ready;
  }
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets_[k] == nullptr) continue;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < sets_[k]->count; ++i, ++n)
      if (items_[n].read || items_[n].write || items_[n].except)
        sets_[k]->fd[kept++] = sets_[k]->fd[i];
    sets_[k]->count = kept;
  }
  return ready;
}

}  // namespace portcommon

namespace stk {

int fdsetTestEntry(FDSET *set, SOCKET s) {
  if (set == nullptr) return 0;
  for (uint32_t i = 0; i < set->count && i < static_cast<uint32_t>(FDSET_SIZE); ++i)
    if (set->fd[i] == s) return 1;
  return 0;
}

}  // namespace stk
