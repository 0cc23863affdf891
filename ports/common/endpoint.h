// Plain values that the upper half of every port hands its lower half, which
// sees neither the stack interface nor the other side's headers: an IP endpoint,
// and the items of a wait.
#ifndef PORTS_ENDPOINT_H
#define PORTS_ENDPOINT_H

#include <cstdint>

namespace portcommon {

// Version 4 or 6, address bytes in network order (the first four for IPv4),
// port, flow information and scope as numbers.
struct Endpoint {
  int version;
  uint8_t address[16];
  uint16_t port;
  uint32_t flowinfo;
  uint32_t scope;
};

// One descriptor in a wait: what is asked for, and on return what is ready.
struct WaitItem {
  int fd;
  bool wantRead, wantWrite, wantExcept;
  bool read, write, except;
};

}  // namespace portcommon

#endif  // PORTS_ENDPOINT_H
