// The lwIP port's no-copy bookkeeping: see loans.h.
#include "loans.h"

#include <atomic>

#include "lwip/api.h"
#include "lwip/netbuf.h"
#include "lwip/pbuf.h"
#include "lwiplink.h"

namespace lwiploans {

// A record's state is its generation and whether it is out, in one word that
// tasks change by compare-exchange, so they need no lock: lending it starts a
// new generation, and the handle names the generation as well as the record,
// so a handle already released stays dead when its record is lent again.
struct Loan {
  std::atomic<uint32_t> state;  // generation << 1 | out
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

// Generations count round in 26 bits, so that every handle fits a 32-bit
// pointer: 1 + index + kMaxLent * generation is at most 2^31.
constexpr uint32_t kGenerationMask = (1u << 26) - 1;
static_assert(kMaxLent <= 32, "a handle's index takes at most 5 bits");

// Taken bytes are reported to TCP, which opens the window by as much, in
// batches of all but a segment of the window. Each report sends a window
// update, and each update costs the sender a round of its own (on lwiptarget,
// Linux runs its whole sending path inside the TAP write of the update), so
// few, large updates move a stream fastest: reports of every two segments held
// the data sink to about 0.6 of a sink on lwIP's own sockets, which takes all
// that is queued per call and reports it at once; batches of five segments of
// six bring it level. Nothing needs reporting sooner: while fewer bytes than
// the batch are unreported, the peer still has a segment of window or more to
// send into, so a session never waits on a report, and what a stream has taken
// is reported at its end and before it closes. The price: a task that has gone
// quiet may show the peer a window shorter by up to the batch until it takes
// more.
constexpr uint32_t kReportBatch = TCP_WND - TCP_MSS;
static_assert(TCP_WND >= 2 * TCP_MSS, "the batch is a segment or more and leaves the peer one");

bool validFd(int fd) { return fd >= 0 && fd < kMaxSockets; }

}  // namespace

Loan *lend() {
  for (Loan &l : holdings.loans) {
    uint32_t state = l.state.load(std::memory_order_relaxed);
    uint32_t next = (((state >> 1) + 1) & kGenerationMask) << 1 | 1;
    if ((state & 1) == 0 &&
        l.state.compare_exchange_strong(state, next, std::memory_order_acquire)) {
      l.object = nullptr;
      holdings.lentOut.fetch_add(1, std::memory_order_relaxed);
      return &l;
    }
  }
  return nullptr;
}

void unlend(Loan *loan) {
  holdings.lentOut.fetch_sub(1, std::memory_order_relaxed);
  loan->state.fetch_and(~1u, std::memory_order_release);
}

// A handle is 1 + the record's index + kMaxLent times its generation: never
// null, and different for every lending of a record until the generation
// wraps, after 2^26 lendings of the record.
void *handleOf(const Loan *loan) {
  uintptr_t index = static_cast<uintptr_t>(loan - holdings.loans);
  uintptr_t generation = loan->state.load(std::memory_order_relaxed) >> 1;
  return reinterpret_cast<void *>(1 + index + kMaxLent * generation);
}

void holdPbuf(Loan *loan, struct pbuf *p) {
  loan->netbuf = false;
  loan->object = p;
}

void holdNetbuf(Loan *loan, struct netbuf *nb) {
  loan->netbuf = true;
  loan->object = nb;
}

bool release(void *handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle) - 1;
  Loan *loan = &holdings.loans[value % kMaxLent];
  // Out, and of the handle's generation: the state the handle was given with.
  uintptr_t generation = value / kMaxLent;
  uint32_t lent = static_cast<uint32_t>(generation) << 1 | 1;
  const uint32_t released = lent & ~1u;
  void *object = loan->object;
  bool netbuf = loan->netbuf;
  if (handle == nullptr || generation > kGenerationMask ||
      !loan->state.compare_exchange_strong(lent, released, std::memory_order_acq_rel)) {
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

void taken(int fd, struct netconn *conn, uint32_t bytes) {
  holdings.unreported[fd] += bytes;
  if (holdings.unreported[fd] >= kReportBatch) reportTaken(fd, conn);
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
