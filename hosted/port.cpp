// The upper half of the hosted port: the calls of "stack/stack.h" on Linux.
//
// Tasks are threads. Socket handles are index-and-generation numbers into a fixed
// table, so a handle used after its close is caught instead of landing on a reused
// Linux descriptor. No-copy receives lend buffers from a fixed pool. Everything
// about Linux itself is in the lower half (oslink.h); this file speaks only the
// stack's records and numbers and translates them into the lower half's values.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosted/control.h"
#include "oslink.h"
#include "stack/stack.h"

namespace {

using stk::FDSET;
using stk::HANDLE;
using stk::SOCKET;

constexpr int kCalls = static_cast<int>(hosted::Call::kFdSelect) + 1;

// Handles: generation << kIndexBits | index, the generation from 1 up, so a handle
// is never 0 or negative and a stale one never matches a reused slot.
constexpr int kIndexBits = 10;
constexpr int kSlots = 1 << kIndexBits;
constexpr uint32_t kGenerations = 1u << 20;

// No-copy pool: each buffer holds the largest datagram whole.
constexpr int kBuffers = 16;
constexpr size_t kBufferSize = 65536;
static_assert(kBuffers <= 32, "the free mask is 32 bits");

// Copying receives on stream sockets read ahead into a buffer of the socket's
// slot: a task that reads a few hundred bytes at a time (the IPv6 echo reads 1500)
// then makes one Linux receive per buffer instead of one per call. Calls asking for
// at least this much read straight into the task's buffer.
constexpr size_t kAheadSize = 65536;

struct Slot {
  std::atomic<int> handle{0};  // the handle while open, 0 while free
  std::atomic<int> fd{-1};
  std::atomic<int> family{0};  // the stack's family and type numbers
  std::atomic<int> type{0};
  std::atomic<int> serial{0};  // creation order since reset(), for the trace
  uint32_t generation = 0;     // guarded by Port::tableMutex
  // Read-ahead of a copying stream socket: bytes [aheadPos, aheadLen) of `ahead`
  // are received and not yet handed out. Used by the task that owns the socket;
  // emptied when the handle closes. The buffer stays with the slot once made.
  std::unique_ptr<unsigned char[]> ahead;
  size_t aheadPos = 0;
  size_t aheadLen = 0;
};

bool hasAhead(const Slot &slot) { return slot.aheadPos < slot.aheadLen; }

struct TaskState {
  std::atomic<bool> session{false};
  std::atomic<bool> blocked{false};
};

struct TaskRecord {
  int id;
  std::string name;
  TaskState state;
  std::atomic<bool> finished{false};
  std::thread thread;
};

struct Port {
  // Handle table. Lookups read `handle` alone; creating and closing take the mutex.
  Slot slots[kSlots];
  std::mutex tableMutex;
  std::vector<int> freeSlots;  // guarded by tableMutex
  std::atomic<int> openCount{0};
  std::atomic<int> serials{0};

  // No-copy pool. A set bit in `freeMask` is a free buffer; `lent[i]` is the
  // buffer handle while buffer i is out, 0 otherwise.
  std::atomic<uint32_t> freeMask{kBuffers == 32 ? ~0u : (1u << kBuffers) - 1};
  std::atomic<uintptr_t> lent[kBuffers] = {};
  uint32_t lendCount[kBuffers] = {};  // owned by whoever holds buffer i
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];

  std::atomic<int> badHandles{0};
  std::atomic<int> badFrees{0};
  std::atomic<int> failAt[kCalls] = {};
  std::atomic<bool> ipv6{true};
  std::atomic<int> timeScale{1};

  std::atomic<bool> tracing{false};
  std::mutex traceMutex;
  std::vector<std::string> traceLines;  // guarded by traceMutex

  std::mutex debugMutex;
  std::condition_variable debugCv;
  std::vector<std::string> debugLines;  // guarded by debugMutex
  std::atomic<bool> debugEcho{false};
  std::atomic<bool> debugMute{false};

  // Tasks. `stopping` is written under blockMutex and read without it by waits.
  std::mutex tasksMutex;
  std::vector<std::unique_ptr<TaskRecord>> tasks;  // guarded by tasksMutex
  int nextTaskId = 1;                              // guarded by tasksMutex
  std::mutex blockMutex;
  std::condition_variable blockCv;
  std::atomic<bool> stopping{false};

  Port() {
    freeSlots.reserve(kSlots);
    for (int i = kSlots - 1; i >= 0; --i) freeSlots.push_back(i);
  }
};

Port &port() {
  static Port *p = new Port;  // never destroyed: tasks may outlive static destruction
  return *p;
}

// The state of the calling thread as a task. Threads that startTask() did not
// start are tasks too, each with a state of its own.
thread_local TaskState tlsOwnState;
thread_local TaskState *tlsTask = nullptr;

TaskState *self() { return tlsTask ? tlsTask : &tlsOwnState; }

bool shouldFail(hosted::Call call) {
  std::atomic<int> &at = port().failAt[static_cast<int>(call)];
  return at.load(std::memory_order_relaxed) > 0 && at.fetch_sub(1) == 1;
}

bool tracing() { return port().tracing.load(std::memory_order_relaxed); }

void traceLine(std::string line) {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.traceMutex);
  p.traceLines.push_back(std::move(line));
}

// "#n" for an open handle, "?value" for anything else.
std::string label(SOCKET s) {
  char text[16];
  const Slot &slot = port().slots[s & (kSlots - 1)];
  if (s >= kSlots && slot.handle.load(std::memory_order_acquire) == s)
    std::snprintf(text, sizeof text, "#%d", slot.serial.load(std::memory_order_relaxed));
  else
    std::snprintf(text, sizeof text, "?%d", s);
  return text;
}

// Records "text=result" when tracing, and passes the result through.
int traced(const std::string &text, int result) {
  if (tracing()) traceLine(text + "=" + std::to_string(result));
  return result;
}

// The slot of an open handle, or null (counted as a bad use).
Slot *find(SOCKET s) {
  if (s >= kSlots && static_cast<uint32_t>(s) < (kGenerations << kIndexBits)) {
    Slot &slot = port().slots[s & (kSlots - 1)];
    if (slot.handle.load(std::memory_order_acquire) == s) return &slot;
  }
  port().badHandles.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// Enters a Linux descriptor in the table; returns its handle, or INVALID_SOCKET
// (and closes the descriptor) when the table is full.
SOCKET enter(int fd, int family, int type) {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.tableMutex);
  if (p.freeSlots.empty()) {
    oslink::closeSocket(fd);
    return stk::INVALID_SOCKET;
  }
  int index = p.freeSlots.back();
  p.freeSlots.pop_back();
  Slot &slot = p.slots[index];
  slot.generation = slot.generation + 1 < kGenerations ? slot.generation + 1 : 1;
  slot.fd.store(fd, std::memory_order_relaxed);
  slot.family.store(family, std::memory_order_relaxed);
  slot.type.store(type, std::memory_order_relaxed);
  slot.serial.store(p.serials.fetch_add(1, std::memory_order_relaxed) + 1,
                    std::memory_order_relaxed);
  SOCKET s = static_cast<SOCKET>(slot.generation << kIndexBits) | index;
  slot.handle.store(s, std::memory_order_release);
  p.openCount.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// Closes an open handle; false if it was not open.
bool leave(SOCKET s) {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.tableMutex);
  int index = s & (kSlots - 1);
  Slot &slot = p.slots[index];
  int expected = s;
  if (s < kSlots || !slot.handle.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
    return false;
  oslink::closeSocket(slot.fd.exchange(-1, std::memory_order_relaxed));
  slot.aheadPos = slot.aheadLen = 0;
  p.freeSlots.push_back(index);
  p.openCount.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// Takes a free pool buffer; returns its index, or -1 when all are out.
int takeBuffer() {
  Port &p = port();
  uint32_t mask = p.freeMask.load(std::memory_order_relaxed);
  int index;
  do {
    if (mask == 0) return -1;
    index = std::countr_zero(mask);
  } while (!p.freeMask.compare_exchange_weak(mask, mask & ~(1u << index),
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed));
  return index;
}

void putBuffer(int index) {
  port().freeMask.fetch_or(1u << index, std::memory_order_release);
}

// Hands buffer `index` to the task; the handle carries the index and a count of
// lendings, so a second free of the same lending is caught.
HANDLE lendBuffer(int index) {
  Port &p = port();
  uint32_t n = ++p.lendCount[index] & 0xffffff;
  uintptr_t h = (uintptr_t{n} << 8) | static_cast<uintptr_t>(index + 1);
  p.lent[index].store(h, std::memory_order_release);
  return reinterpret_cast<HANDLE>(h);
}

bool sessionOpen() { return self()->session.load(std::memory_order_relaxed); }

// Reads a stack address record. The family byte and the length argument decide the
// layout; the length byte is not looked at, since an IPv6 record may leave it 0.
bool toEndpoint(const stk::sockaddr *addr, int len, oslink::Endpoint *ep) {
  if (addr == nullptr) return false;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(addr);
  std::memset(ep, 0, sizeof *ep);
  ep->port = static_cast<uint16_t>(b[2] << 8 | b[3]);
  if (b[1] == stk::AF_INET && len >= static_cast<int>(sizeof(stk::sockaddr_in))) {
    ep->version = 4;
    std::memcpy(ep->address, b + 4, 4);
    return true;
  }
  if (b[1] == stk::AF_INET6 && len >= static_cast<int>(sizeof(stk::sockaddr_in6))) {
    ep->version = 6;
    ep->flowinfo = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
    std::memcpy(ep->address, b + 8, 16);
    std::memcpy(&ep->scope, b + 24, 4);
    return true;
  }
  return false;
}

// Writes an endpoint as a stack address record into at most *len bytes of addr
// (nothing when addr or len is null); *len becomes the record's full size.
bool fromEndpoint(const oslink::Endpoint &ep, stk::sockaddr *addr, int *len) {
  uint8_t rec[sizeof(stk::sockaddr_in6)];
  std::memset(rec, 0, sizeof rec);
  int size;
  rec[2] = static_cast<uint8_t>(ep.port >> 8);
  rec[3] = static_cast<uint8_t>(ep.port);
  if (ep.version == 4) {
    size = sizeof(stk::sockaddr_in);
    rec[1] = stk::AF_INET;
    std::memcpy(rec + 4, ep.address, 4);
  } else if (ep.version == 6) {
    size = sizeof(stk::sockaddr_in6);
    rec[1] = stk::AF_INET6;
    rec[4] = static_cast<uint8_t>(ep.flowinfo >> 24);
    rec[5] = static_cast<uint8_t>(ep.flowinfo >> 16);
    rec[6] = static_cast<uint8_t>(ep.flowinfo >> 8);
    rec[7] = static_cast<uint8_t>(ep.flowinfo);
    std::memcpy(rec + 8, ep.address, 16);
    std::memcpy(rec + 24, &ep.scope, 4);
  } else {
    return false;
  }
  rec[0] = static_cast<uint8_t>(size);
  if (addr != nullptr && len != nullptr && *len > 0)
    std::memcpy(addr, rec, static_cast<size_t>(std::min(*len, size)));
  if (len != nullptr) *len = size;
  return true;
}

int versionOf(int family) { return family == stk::AF_INET ? 4 : family == stk::AF_INET6 ? 6 : 0; }

std::string limitText(const stk::timeval *limit) {
  if (limit == nullptr) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%d.%06d", static_cast<int>(limit->tv_sec),
                static_cast<int>(limit->tv_usec));
  return text;
}

std::string setText(const FDSET *set) {
  std::string text = "{";
  if (set != nullptr) {
    for (uint32_t i = 0; i < set->count && i < static_cast<uint32_t>(stk::FDSET_SIZE); ++i) {
      if (i > 0) text += ",";
      text += label(set->fd[i]);
    }
  }
  return text + "}";
}

}  // namespace

namespace stk {

HANDLE TaskSelf(void) { return self(); }

void TaskBlock(HANDLE task) {
  TaskState *me = self();
  if (tracing()) traceLine(task == me ? "TaskBlock" : "TaskBlock(other)");
  // Only a task's own block is served: the tasks never block one another.
  if (task != me) return;
  Port &p = port();
  std::unique_lock<std::mutex> lock(p.blockMutex);
  me->blocked.store(true);
  p.blockCv.notify_all();
  p.blockCv.wait(lock, [&p] { return p.stopping.load(); });
}

int fdOpenSession(HANDLE task) {
  if (shouldFail(hosted::Call::kFdOpenSession) || task != self())
    return traced("fdOpenSession", -1);
  self()->session.store(true, std::memory_order_relaxed);
  return traced("fdOpenSession", 0);
}

SOCKET socket(int domain, int type, int protocol) {
  std::string text;
  if (tracing())
    text = "socket(" + std::to_string(domain) + "," + std::to_string(type) + "," +
           std::to_string(protocol) + ")";
  bool stream = type == SOCK_STREAM || type == SOCK_STREAMNC;
  int version = versionOf(domain);
  if (!sessionOpen() || version == 0 || (!stream && type != SOCK_DGRAM) ||
      (protocol != 0 && protocol != (stream ? IPPROTO_TCP : IPPROTO_UDP)) ||
      (version == 6 && !port().ipv6.load()) || shouldFail(hosted::Call::kSocket))
    return traced(text, INVALID_SOCKET);
  oslink::Error err = oslink::Error::kNone;
  int fd = oslink::openSocket(version, stream ? oslink::Kind::kStream : oslink::Kind::kDatagram,
                              &err);
  if (fd < 0) return traced(text, INVALID_SOCKET);
  SOCKET s = enter(fd, domain, type);
  if (tracing()) traceLine(text + "=" + label(s));
  return s;
}

int bind(SOCKET s, sockaddr *addr, int addrlen) {
  std::string text;
  if (tracing()) text = "bind(" + label(s) + "," + std::to_string(addrlen) + ")";
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  oslink::Endpoint ep;
  if (slot == nullptr || !toEndpoint(addr, addrlen, &ep) ||
      ep.version != versionOf(slot->family.load(std::memory_order_relaxed)) ||
      shouldFail(hosted::Call::kBind))
    return traced(text, -1);
  oslink::Error err = oslink::Error::kNone;
  return traced(text, oslink::bindSocket(slot->fd.load(std::memory_order_relaxed), ep, &err) < 0
                          ? -1 : 0);
}

int listen(SOCKET s, int backlog) {
  std::string text;
  if (tracing()) text = "listen(" + label(s) + "," + std::to_string(backlog) + ")";
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  if (slot == nullptr || slot->type.load(std::memory_order_relaxed) == SOCK_DGRAM ||
      shouldFail(hosted::Call::kListen))
    return traced(text, -1);
  oslink::Error err = oslink::Error::kNone;
  return traced(text,
                oslink::listenSocket(slot->fd.load(std::memory_order_relaxed), backlog, &err) < 0
                    ? -1 : 0);
}

SOCKET accept(SOCKET s, sockaddr *addr, int *addrlen) {
  std::string text;
  if (tracing()) text = "accept(" + label(s) + ")";
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  if (slot == nullptr || slot->type.load(std::memory_order_relaxed) == SOCK_DGRAM ||
      shouldFail(hosted::Call::kAccept))
    return traced(text, INVALID_SOCKET);
  oslink::Error err = oslink::Error::kNone;
  oslink::Endpoint peer;
  int fd = oslink::acceptSocket(slot->fd.load(std::memory_order_relaxed), &peer, &err);
  if (fd < 0) return traced(text, INVALID_SOCKET);
  fromEndpoint(peer, addr, addrlen);
  SOCKET c = enter(fd, slot->family.load(std::memory_order_relaxed),
                   slot->type.load(std::memory_order_relaxed));
  if (tracing()) traceLine(text + "=" + label(c));
  return c;
}

int recv(SOCKET s, void *buf, int len, int flags) {
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  if (slot == nullptr || flags != 0 || len < 0 || (buf == nullptr && len > 0) ||
      slot->type.load(std::memory_order_relaxed) == SOCK_DGRAM || shouldFail(hosted::Call::kRecv))
    return traced("recv(" + label(s) + ")", -1);
  const size_t want = static_cast<size_t>(len);
  long n;
  if (hasAhead(*slot) || (want > 0 && want < kAheadSize)) {
    if (!hasAhead(*slot)) {
      if (!slot->ahead) slot->ahead.reset(new unsigned char[kAheadSize]);
      oslink::Error err = oslink::Error::kNone;
      n = oslink::receive(slot->fd.load(std::memory_order_relaxed), slot->ahead.get(),
                          kAheadSize, &err);
      slot->aheadPos = 0;
      slot->aheadLen = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (hasAhead(*slot)) {
      n = static_cast<long>(std::min(want, slot->aheadLen - slot->aheadPos));
      std::memcpy(buf, slot->ahead.get() + slot->aheadPos, static_cast<size_t>(n));
      slot->aheadPos += static_cast<size_t>(n);
    }
  } else {
    oslink::Error err = oslink::Error::kNone;
    n = oslink::receive(slot->fd.load(std::memory_order_relaxed), buf, want, &err);
  }
  int result = n < 0 ? -1 : static_cast<int>(n);
  if (tracing()) traced("recv(" + label(s) + ")", result);
  return result;
}

int recvfrom(SOCKET s, void *buf, int len, int flags, sockaddr *from, int *fromlen) {
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  if (slot == nullptr || flags != 0 || len < 0 || (buf == nullptr && len > 0) ||
      slot->type.load(std::memory_order_relaxed) != SOCK_DGRAM ||
      shouldFail(hosted::Call::kRecvfrom))
    return traced("recvfrom(" + label(s) + ")", -1);
  oslink::Error err = oslink::Error::kNone;
  oslink::Endpoint ep;
  long n = oslink::receiveFrom(slot->fd.load(std::memory_order_relaxed), buf,
                               static_cast<size_t>(len), &ep, &err);
  if (n >= 0) fromEndpoint(ep, from, fromlen);
  int result = n < 0 ? -1 : static_cast<int>(n);
  if (tracing()) traced("recvfrom(" + label(s) + ")", result);
  return result;
}

int send(SOCKET s, void *buf, int len, int flags) {
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  if (slot == nullptr || flags != 0 || len < 0 || (buf == nullptr && len > 0) ||
      slot->type.load(std::memory_order_relaxed) == SOCK_DGRAM || shouldFail(hosted::Call::kSend))
    return traced("send(" + label(s) + "," + std::to_string(len) + ")", -1);
  oslink::Error err = oslink::Error::kNone;
  long n = oslink::sendAll(slot->fd.load(std::memory_order_relaxed), buf,
                           static_cast<size_t>(len), &err);
  int result = n < 0 ? -1 : static_cast<int>(n);
  if (tracing()) traced("send(" + label(s) + "," + std::to_string(len) + ")", result);
  return result;
}

int sendto(SOCKET s, void *buf, int len, int flags, sockaddr *to, int tolen) {
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  oslink::Endpoint ep;
  if (slot == nullptr || flags != 0 || len < 0 || (buf == nullptr && len > 0) ||
      slot->type.load(std::memory_order_relaxed) != SOCK_DGRAM || !toEndpoint(to, tolen, &ep) ||
      ep.version != versionOf(slot->family.load(std::memory_order_relaxed)) ||
      shouldFail(hosted::Call::kSendto))
    return traced("sendto(" + label(s) + "," + std::to_string(len) + ")", -1);
  oslink::Error err = oslink::Error::kNone;
  long n = oslink::sendTo(slot->fd.load(std::memory_order_relaxed), buf,
                          static_cast<size_t>(len), ep, &err);
  int result = n < 0 ? -1 : static_cast<int>(n);
  if (tracing()) traced("sendto(" + label(s) + "," + std::to_string(len) + ")", result);
  return result;
}

int fdClose(SOCKET s) {
  std::string text;
  if (tracing()) text = "fdClose(" + label(s) + ")";
  if (shouldFail(hosted::Call::kFdClose)) return traced(text, -1);
  if (!leave(s)) {
    port().badHandles.fetch_add(1, std::memory_order_relaxed);
    return traced(text, -1);
  }
  return traced(text, 0);
}

int recvnc(SOCKET s, void **pbuf, int flags, HANDLE *hbuf) {
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  int index = -1;
  if (slot == nullptr || flags != 0 || pbuf == nullptr || hbuf == nullptr ||
      slot->type.load(std::memory_order_relaxed) != SOCK_STREAMNC ||
      shouldFail(hosted::Call::kRecvnc) || (index = takeBuffer()) < 0)
    return traced("recvnc(" + label(s) + ")", -1);
  oslink::Error err = oslink::Error::kNone;
  long n = oslink::receive(slot->fd.load(std::memory_order_relaxed), port().buffers[index],
                           kBufferSize, &err);
  int result = n < 0 ? -1 : static_cast<int>(n);
  if (result > 0) {
    *pbuf = port().buffers[index];
    *hbuf = lendBuffer(index);
  } else {
    // Nothing to hand out: the buffer goes straight back.
    putBuffer(index);
    *pbuf = nullptr;
    *hbuf = nullptr;
  }
  if (tracing()) traced("recvnc(" + label(s) + ")", result);
  return result;
}

int recvncfrom(SOCKET s, void **pbuf, int flags, sockaddr *from, int *fromlen, HANDLE *hbuf) {
  Slot *slot = sessionOpen() ? find(s) : nullptr;
  int index = -1;
  if (slot == nullptr || flags != 0 || pbuf == nullptr || hbuf == nullptr ||
      slot->type.load(std::memory_order_relaxed) != SOCK_DGRAM ||
      shouldFail(hosted::Call::kRecvncfrom) || (index = takeBuffer()) < 0)
    return traced("recvncfrom(" + label(s) + ")", -1);
  oslink::Error err = oslink::Error::kNone;
  oslink::Endpoint ep;
  long n = oslink::receiveFrom(slot->fd.load(std::memory_order_relaxed), port().buffers[index],
                               kBufferSize, &ep, &err);
  int result = n < 0 ? -1 : static_cast<int>(n);
  if (result >= 0) {
    // An empty datagram still lends a buffer; the task releases it like any other.
    fromEndpoint(ep, from, fromlen);
    *pbuf = port().buffers[index];
    *hbuf = lendBuffer(index);
  } else {
    putBuffer(index);
    *pbuf = nullptr;
    *hbuf = nullptr;
  }
  if (tracing()) traced("recvncfrom(" + label(s) + ")", result);
  return result;
}

void recvncfree(HANDLE hbuf) {
  Port &p = port();
  uintptr_t h = reinterpret_cast<uintptr_t>(hbuf);
  int index = static_cast<int>(h & 0xff) - 1;
  uintptr_t expected = h;
  if (index < 0 || index >= kBuffers ||
      !p.lent[index].compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
    p.badFrees.fetch_add(1, std::memory_order_relaxed);
    if (tracing()) traceLine("recvncfree(bad)");
    return;
  }
  putBuffer(index);
  if (tracing()) traceLine("recvncfree");
}

int fdSelect(int width, FDSET *readset, FDSET *writeset, FDSET *exceptset, timeval *limit) {
  (void)width;  // every handle in the sets is waited on, whatever their numbers
  Port &p = port();
  std::string text;
  if (tracing())
    text = "fdSelect(" + setText(readset) + "," + setText(writeset) + "," + setText(exceptset) +
           "," + limitText(limit) + ")";
  if (!sessionOpen() || shouldFail(hosted::Call::kFdSelect) || p.stopping.load())
    return traced(text, -1);

  FDSET *sets[3] = {readset, writeset, exceptset};
  oslink::WaitItem items[3 * FDSET_SIZE];
  bool buffered[3 * FDSET_SIZE];
  bool anyBuffered = false;
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    if (sets[k]->count > static_cast<uint32_t>(FDSET_SIZE)) return traced(text, -1);
    for (uint32_t i = 0; i < sets[k]->count; ++i) {
      Slot *slot = find(sets[k]->fd[i]);
      if (slot == nullptr) return traced(text, -1);
      items[n] = oslink::WaitItem{slot->fd.load(std::memory_order_relaxed), k == 0, k == 1, k == 2,
                                  false, false, false};
      // Bytes read ahead make a socket readable whatever Linux says of it.
      buffered[n] = k == 0 && hasAhead(*slot);
      anyBuffered = anyBuffered || buffered[n];
      ++n;
    }
  }

  int64_t timeoutNs = -1;
  if (limit != nullptr) {
    // The record is only read: the tasks fill it once and pass it to every wait.
    int64_t sec = limit->tv_sec, usec = limit->tv_usec;
    if (sec < 0 || usec < 0 || usec >= 1000000) return traced(text, -1);
    timeoutNs = (sec * 1000000000 + usec * 1000) / p.timeScale.load(std::memory_order_relaxed);
  }
  // With bytes already at hand the wait only looks at the others, without waiting.
  if (anyBuffered) timeoutNs = 0;
  oslink::Error err = oslink::Error::kNone;
  int ready = oslink::waitReady(items, n, timeoutNs, &err);
  if (ready < 0) return traced(text, -1);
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
  return traced(text, ready);
}

int fdsetTestEntry(FDSET *set, SOCKET s) {
  if (set == nullptr) return 0;
  for (uint32_t i = 0; i < set->count && i < static_cast<uint32_t>(FDSET_SIZE); ++i)
    if (set->fd[i] == s) return 1;
  return 0;
}

void DbgPrintf(int level, const char *format, ...) {
  (void)level;  // every level is printed
  Port &p = port();
  if (p.debugMute.load()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // The format is the task's, as on the board.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (tracing()) traceLine(std::string("print:") + text);
  if (p.debugEcho.load()) std::fputs(text, stderr);
  {
    std::lock_guard<std::mutex> lock(p.debugMutex);
    // A long run keeps only the latest lines.
    if (p.debugLines.size() >= 4096) p.debugLines.erase(p.debugLines.begin());
    p.debugLines.emplace_back(text);
  }
  p.debugCv.notify_all();
}

}  // namespace stk

namespace hosted {

int startTask(const char *name, TaskEntry entry) {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.tasksMutex);
  auto record = std::make_unique<TaskRecord>();
  TaskRecord *r = record.get();
  r->id = p.nextTaskId++;
  r->name = name;
  r->thread = std::thread([r, entry] {
    tlsTask = &r->state;
    entry();
    r->finished.store(true);
    port().blockCv.notify_all();
  });
  p.tasks.push_back(std::move(record));
  return r->id;
}

namespace {

TaskRecord *findTask(int id) {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.tasksMutex);
  for (auto &r : p.tasks)
    if (r->id == id) return r.get();
  return nullptr;
}

}  // namespace

bool waitBlocked(int id, int ms) {
  Port &p = port();
  TaskRecord *r = findTask(id);
  if (r == nullptr) return false;
  std::unique_lock<std::mutex> lock(p.blockMutex);
  return p.blockCv.wait_for(lock, std::chrono::milliseconds(ms),
                            [r] { return r->state.blocked.load(); });
}

bool taskFinished(int id) {
  TaskRecord *r = findTask(id);
  return r != nullptr && r->finished.load();
}

void stopTasks() {
  Port &p = port();
  {
    std::lock_guard<std::mutex> lock(p.blockMutex);
    p.stopping.store(true);
  }
  p.blockCv.notify_all();
  oslink::wakeWaiters();
  {
    std::lock_guard<std::mutex> lock(p.tableMutex);
    for (Slot &slot : p.slots)
      if (slot.handle.load(std::memory_order_acquire) != 0)
        oslink::shutdownSocket(slot.fd.load(std::memory_order_relaxed));
  }
  std::vector<std::unique_ptr<TaskRecord>> tasks;
  {
    std::lock_guard<std::mutex> lock(p.tasksMutex);
    tasks.swap(p.tasks);
  }
  for (auto &r : tasks)
    if (r->thread.joinable()) r->thread.join();
  {
    std::lock_guard<std::mutex> lock(p.blockMutex);
    p.stopping.store(false);
  }
  oslink::rearmWaits();
}

void reset() {
  Port &p = port();
  for (Slot &slot : p.slots) {
    int s = slot.handle.load(std::memory_order_acquire);
    if (s != 0) leave(s);
  }
  for (int i = 0; i < kBuffers; ++i) p.lent[i].store(0);
  p.freeMask.store(kBuffers == 32 ? ~0u : (1u << kBuffers) - 1);
  for (auto &at : p.failAt) at.store(0);
  p.serials.store(0);
  p.badHandles.store(0);
  p.badFrees.store(0);
  p.ipv6.store(true);
  p.timeScale.store(1);
  p.tracing.store(false);
  p.debugMute.store(false);
  {
    std::lock_guard<std::mutex> lock(p.traceMutex);
    p.traceLines.clear();
  }
  {
    std::lock_guard<std::mutex> lock(p.debugMutex);
    p.debugLines.clear();
  }
}

void failCall(Call call, int nth) { port().failAt[static_cast<int>(call)].store(nth); }

void setIpv6Available(bool available) { port().ipv6.store(available); }

void setTimeScale(int divisor) { port().timeScale.store(divisor < 1 ? 1 : divisor); }

void setTracing(bool on) { port().tracing.store(on); }

std::vector<std::string> trace() {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.traceMutex);
  return p.traceLines;
}

std::vector<std::string> debugLines() {
  Port &p = port();
  std::lock_guard<std::mutex> lock(p.debugMutex);
  return p.debugLines;
}

bool waitDebugLine(const std::string &line, int ms) {
  Port &p = port();
  std::unique_lock<std::mutex> lock(p.debugMutex);
  return p.debugCv.wait_for(lock, std::chrono::milliseconds(ms), [&p, &line] {
    return std::find(p.debugLines.begin(), p.debugLines.end(), line) != p.debugLines.end();
  });
}

void setDebugEcho(bool on) { port().debugEcho.store(on); }

void muteDebug(bool on) { port().debugMute.store(on); }

int openHandles() { return port().openCount.load(); }

int outstandingBuffers() {
  uint32_t free = port().freeMask.load();
  return kBuffers - std::popcount(free);
}

int badHandleUses() { return port().badHandles.load(); }

int badBufferFrees() { return port().badFrees.load(); }

}  // namespace hosted
