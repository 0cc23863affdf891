// Address records of the stack interface, read into and written from the plain
// endpoints of a port's lower half, byte for byte. Shared by every port.
#ifndef PORTS_ADDRESS_H
#define PORTS_ADDRESS_H

#include "endpoint.h"
#include "stack/stack.h"

namespace portcommon {

// 4 for AF_INET, 6 for AF_INET6, 0 for any other family number.
int versionOf(int family);

// Reads a stack address record of `len` bytes. The family byte and the length
// decide the layout; the length byte is not looked at, since an IPv6 record may
// leave it 0. False for a null record, an unknown family or a record too short.
bool toEndpoint(const stk::sockaddr *addr, int len, Endpoint *ep);

// Writes an endpoint as a stack address record into at most *len bytes of addr
// (nothing when addr or len is null); *len becomes the record's full size.
// False for an endpoint of neither version.
bool fromEndpoint(const Endpoint &ep, stk::sockaddr *addr, int *len);

}  // namespace portcommon

#endif  // PORTS_ADDRESS_H
