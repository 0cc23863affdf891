// The lower half of the Linux port: Linux sockets, spoken in plain values.
//
// This header sees neither Linux's headers nor the stack interface. The upper half
// (calls.cpp, call.cpp, select.cpp, nocopy.cpp) translates the stack's records and numbers into
// these values, and linuxlink.cpp translates them into Linux's, so no file mixes the two worlds.
#ifndef LINUXPORT_LINUXLINK_H
#define LINUXPORT_LINUXLINK_H

#include <cstddef>
#include <cstdint>

#include "endpoint.h"

namespace linuxlink {

// Why a call failed, mapped one by one from the host's error numbers.
enum class Error {
  kNone,
  kAgain,  // nothing to do without waiting (a listener with no connection)
  kBadDescriptor,
  kInvalid,
  kFamilyNotSupported,
  kAddressInUse,
  kAddressNotAvailable,
  kConnectionReset,
  kConnectionAborted,
  kBrokenPipe,
  kNotConnected,
  kNoBuffers,
  kTooBig,     // a datagram larger than the buffer
  kCancelled,  // the wait was ended by wakeWaiters()
  kOther,
};

using Endpoint = portcommon::Endpoint;

enum class Kind { kStream, kDatagram };

using WaitItem = portcommon::WaitItem;

// Each call returns -1 (or a negative count) on failure and stores the reason in
// *err; on success *err is left alone.

// A new socket of IP version 4 or 6. Stream sockets allow address reuse; IPv6
// sockets carry IPv6 only.
int openSocket(int version, Kind kind, Error *err);
int bindSocket(int fd, const Endpoint &local, Error *err);
// Listens with the given backlog; the listener does not block in acceptSocket().
int listenSocket(int fd, int backlog, Error *err);
// A blocking connected socket with small-write delays switched off, and the peer.
int acceptSocket(int fd, Endpoint *peer, Error *err);
long receive(int fd, void *buf, size_t len, Error *err);
// Receives one datagram; a datagram longer than len fails with kTooBig.
long receiveFrom(int fd, void *buf, size_t len, Endpoint *from, Error *err);
// Sends all len bytes unless the connection fails; never raises SIGPIPE.
long sendAll(int fd, const void *buf, size_t len, Error *err);
long sendTo(int fd, const void *buf, size_t len, const Endpoint &to, Error *err);
void closeSocket(int fd);
// Ends both directions of a socket so that any thread blocked on it returns.
void shutdownSocket(int fd);

// Waits until an item is ready or timeoutNs passes (negative: no limit). Returns
// the number of ready items, 0 on time-out, -1 on failure or when woken.
int waitReady(WaitItem *items, int count, int64_t timeoutNs, Error *err);
// Makes every pending and later waitReady() fail with kCancelled until rearmWaits().
void wakeWaiters();
void rearmWaits();

const char *errorName(Error err);

}  // namespace linuxlink

#endif  // LINUXPORT_LINUXLINK_H
