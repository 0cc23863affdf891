// The lwIP port's no-copy bookkeeping: see loans.h.
#include "loans.h"

#include <atomic>

#include "lwip/api.h"
#include "lwip/netbuf.h"
#include "lwip/pbuf.h"
#include "lwiplink.h"

namespace lwiploans {

struct Loan {
  std::atomic<bool> out;  // taken by a compare-exchange, so tasks need no lock
  bool netbuf;
  void *object;
};

namespace {

using lwiplink::kMaxLent;
using lwiplink::kMaxSockets;

// A socket belongs to one task, and only that task touches its entries of
// `held` and `unreported`.
struct Holdings {
  Loan loans[kMaxLent];
  std::atomic<int> lentOut;
  std::atomic<int> badReleases;
  struct pbuf *held[kMaxSockets];
  // Bytes a stream's no-copy receives have handed out and not yet reported to
  // TCP. What is held has not been handed out: it is reported once it is.
  uint32_t unreported[kMaxSockets];
};
Holdings holdings;

// Taken bytes are reported to TCP, which opens the window by as much, in
// batches of at least this much while more data waits: one report per pbuf
// would take the core lock once for every segment. With six segments of window
// the sender keeps four open meanwhile.
constexpr uint32_t kReportBatch = 2 * TCP_MSS;

bool validFd(int fd) { return fd >= 0 && fd < kMaxSockets; }

}  // namespace

Loan *lend() {
  for (Loan &l : holdings.loans) {
    bool free = false;
    if (l.out.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      l.object = nullptr;
      holdings.lentOut.fetch_add(1, std::memory_order_relaxed);
      return &l;
    }
  }
  return nullptr;
}

void unlend(Loan *loan) {
  holdings.lentOut.fetch_sub(1, std::memory_order_relaxed);
  loan->out.store(false, std::memory_order_release);
}

void holdPbuf(Loan *loan, struct pbuf *p) {
  loan->netbuf = false;
  loan->object = p;
}

void holdNetbuf(Loan *loan, struct netbuf *nb) {
  loan->netbuf = true;
  loan->object = nb;
}

bool release(void *lent) {
  Loan *loan = static_cast<Loan *>(lent);
  if (loan < holdings.loans || loan >= holdings.loans + kMaxLent) {
    holdings.badReleases.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void *object = loan->object;
  bool netbuf = loan->netbuf;
  bool out = true;
  if (!loan->out.compare_exchange_strong(out, false, std::memory_order_release)) {
    holdings.badReleases.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  holdings.lentOut.fetch_sub(1, std::memory_order_relaxed);
  if (netbuf)
    netbuf_delete(static_cast<struct netbuf *>(object));
  else
    pbuf_free(static_cast<struct pbuf *>(object));
  return true;
}

struct pbuf *takeHeld(int fd) {
  struct pbuf *p = holdings.held[fd];
  holdings.held[fd] = nullptr;
  return p;
}

void putHeld(int fd, struct pbuf *p) { holdings.held[fd] = p; }

bool hasHeld(int fd) { return validFd(fd) && holdings.held[fd] != nullptr; }

void taken(int fd, struct netconn *conn, uint32_t bytes, bool nothingWaits) {
  holdings.unreported[fd] += bytes;
  if (holdings.unreported[fd] >= kReportBatch || nothingWaits) reportTaken(fd, conn);
}

void reportTaken(int fd, struct netconn *conn) {
  uint32_t &unreported = holdings.unreported[fd];
  if (unreported != 0 && conn != nullptr) netconn_tcp_recvd(conn, unreported);
  unreported = 0;
}

void opened(int fd) {
  holdings.held[fd] = nullptr;
  holdings.unreported[fd] = 0;
}

void forget(int fd, struct netconn *conn) {
  if (!validFd(fd)) return;
  struct pbuf *rest = takeHeld(fd);
  if (rest != nullptr) pbuf_free(rest);
  reportTaken(fd, conn);
}

int lentOut() { return holdings.lentOut.load(); }

int badReleases() { return holdings.badReleases.load(); }

}  // namespace lwiploans
