// The kinds of socket a call of the stack interface takes, as a mask, for the
// opening checks of every port.
#ifndef PORTS_KINDS_H
#define PORTS_KINDS_H

#include "stack/stack.h"

namespace portcommon {

enum SocketKinds : unsigned {
  kPlainStream = 1,   // SOCK_STREAM
  kNoCopyStream = 2,  // SOCK_STREAMNC
  kDatagram = 4,      // SOCK_DGRAM
  kAnyStream = kPlainStream | kNoCopyStream,
  kAnySocket = kAnyStream | kDatagram,
};

// True when a socket of the stack's type number is one of `kinds`.
inline bool takes(unsigned kinds, int type) {
  switch (type) {
    case stk::SOCK_STREAM: return kinds & kPlainStream;
    case stk::SOCK_STREAMNC: return kinds & kNoCopyStream;
    case stk::SOCK_DGRAM: return kinds & kDatagram;
    default: return false;
  }
}

}  // namespace portcommon

#endif  // PORTS_KINDS_H
