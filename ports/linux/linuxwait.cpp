// The waits of the Linux port's lower half: one epoll set per thread, kept from
// one wait to the next, and the descriptor that wakes every wait at a stop.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "linuxlink.h"
#include "linuxlinkpriv.h"

namespace linuxlink {
namespace {

constexpr int kMaxWaitItems = 64;

// Bumped by every close; see noteClose().
std::atomic<uint64_t> closes{0};

// The descriptor that wakes every wait: readable from wakeWaiters() until
// rearmWaits() drains it.
int wakeFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

void noteClose() { closes.fetch_add(1, std::memory_order_release); }

namespace {

// The epoll set of one thread, kept from one wait to the next. A task waits on the
// same few sockets pass after pass, so the set changes only when a session comes
// or goes, and a wait is one epoll_wait instead of a poll that hooks into, and
// unhooks from, the wait queue of every socket each time.
struct WaitSet {
  int epfd = -1;
  uint64_t closesSeen = 0;
  int count = 0;  // entries in fds/events
  int fds[kMaxWaitItems];
  uint32_t events[kMaxWaitItems];

  ~WaitSet() {
    if (epfd >= 0) ::close(epfd);
  }

  // Makes the set hold exactly the `n` descriptors in want/wantEvents; false with
  // *err set when a descriptor cannot be added.
  bool update(const int *want, const uint32_t *wantEvents, int n, Error *err) {
    const uint64_t seen = closes.load(std::memory_order_acquire);
    if (epfd < 0 || seen != closesSeen) {
      if (epfd >= 0) ::close(epfd);
      epfd = ::epoll_create1(EPOLL_CLOEXEC);
      if (epfd < 0) {
        fail(err);
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = -1;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd(), &ev) < 0) {
        fail(err);
        ::close(epfd);
        epfd = -1;
        return false;
      }
      count = 0;
      closesSeen = seen;
    }
    // Drop what is no longer wanted, then add or change the rest.
    for (int i = 0; i < count;) {
      bool kept = false;
      for (int j = 0; j < n && !kept; ++j) kept = want[j] == fds[i];
      if (kept) {
        ++i;
        continue;
      }
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, fds[i], nullptr);
      fds[i] = fds[count - 1];
      events[i] = events[count - 1];
      --count;
    }
    for (int j = 0; j < n; ++j) {
      int i = 0;
      while (i < count && fds[i] != want[j]) ++i;
      if (i < count && events[i] == wantEvents[j]) continue;
      epoll_event ev{};
      ev.events = wantEvents[j];
      ev.data.fd = want[j];
      if (::epoll_ctl(epfd, i < count ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, want[j], &ev) < 0) {
        fail(err);
        // The set no longer matches the record; start afresh next time.
        ::close(epfd);
        epfd = -1;
        return false;
      }
      if (i == count) {
        fds[count] = want[j];
        ++count;
      }
      events[i] = wantEvents[j];
    }
    return true;
  }
};

thread_local WaitSet tlsWaitSet;

// epoll_wait with a limit in nanoseconds (negative: none). Falls back to whole
// milliseconds, rounded up, where the finer call is missing.
int epollWait(int epfd, epoll_event *events, int max, int64_t timeoutNs) {
  static std::atomic<bool> noPwait2{false};
  if (!noPwait2.load(std::memory_order_relaxed)) {
    timespec ts, *limit = nullptr;
    if (timeoutNs >= 0) {
      ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
      ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
      limit = &ts;
    }
    int n = ::epoll_pwait2(epfd, events, max, limit, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    noPwait2.store(true, std::memory_order_relaxed);
  }
  int ms = timeoutNs < 0 ? -1
           : timeoutNs >= int64_t{1000000} * 0x7fffffff
               ? 0x7fffffff
               : static_cast<int>((timeoutNs + 999999) / 1000000);
  return ::epoll_wait(epfd, events, max, ms);
}

}  // namespace

int waitReady(WaitItem *items, int count, int64_t timeoutNs, Error *err) {
  if (count < 0 || count >= kMaxWaitItems) {
    *err = Error::kInvalid;
    return -1;
  }
  // One entry per descriptor, with the union of what is asked of it.
  int fds[kMaxWaitItems];
  uint32_t wanted[kMaxWaitItems];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t ev = (items[i].wantRead ? EPOLLIN : 0u) | (items[i].wantWrite ? EPOLLOUT : 0u) |
                        (items[i].wantExcept ? EPOLLPRI : 0u);
    int k = 0;
    while (k < n && fds[k] != items[i].fd) ++k;
    if (k == n) {
      if (items[i].fd < 0) {
        *err = Error::kBadDescriptor;
        return -1;
      }
      fds[n] = items[i].fd;
      wanted[n] = 0;
      ++n;
    }
    wanted[k] |= ev;
  }
  WaitSet &set = tlsWaitSet;
  if (!set.update(fds, wanted, n, err)) return -1;

  epoll_event events[kMaxWaitItems];
  const int64_t deadline = timeoutNs < 0 ? 0 : nowNs() + timeoutNs;
  int got;
  for (;;) {
    int64_t left = -1;
    if (timeoutNs >= 0) {
      left = deadline - nowNs();
      if (left < 0) left = 0;
    }
    got = epollWait(set.epfd, events, kMaxWaitItems, left);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) return fail(err);
  uint32_t seen[kMaxWaitItems] = {};
  for (int e = 0; e < got; ++e) {
    if (events[e].data.fd == -1) {
      *err = Error::kCancelled;
      return -1;
    }
    for (int k = 0; k < n; ++k)
      if (fds[k] == events[e].data.fd) seen[k] |= events[e].events;
  }
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    int k = 0;
    while (fds[k] != items[i].fd) ++k;
    const uint32_t r = seen[k];
    // A hang-up or an error makes a socket readable and writable: the next
    // receive or send reports it.
    items[i].read = items[i].wantRead && (r & (EPOLLIN | EPOLLHUP | EPOLLERR));
    items[i].write = items[i].wantWrite && (r & (EPOLLOUT | EPOLLHUP | EPOLLERR));
    items[i].except = items[i].wantExcept && (r & EPOLLPRI);
    if (items[i].read || items[i].write || items[i].except) ++ready;
  }
  return ready;
}

void wakeWaiters() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd(), &one, sizeof one);
  (void)n;
}

void rearmWaits() {
  uint64_t value;
  ssize_t n = ::read(wakeFd(), &value, sizeof value);
  (void)n;
}

}  // namespace linuxlink
