// Address records of the stack interface, read into and written from the lower
// half's endpoints, byte for byte.
#ifndef LINUXPORT_ADDRESS_H
#define LINUXPORT_ADDRESS_H

#include "oslink.h"
#include "stack/stack.h"

namespace linuxport {

// 4 for AF_INET, 6 for AF_INET6, 0 for any other family number.
int versionOf(int family);

// Reads a stack address record of `len` bytes. The family byte and the length
// decide the layout; the length byte is not looked at, since an IPv6 record may
// leave it 0. False for a null record, an unknown family or a record too short.
bool toEndpoint(const stk::sockaddr *addr, int len, oslink::Endpoint *ep);

// Writes an endpoint as a stack address record into at most *len bytes of addr
// (nothing when addr or len is null); *len becomes the record's full size.
// False for an endpoint of neither version.
bool fromEndpoint(const oslink::Endpoint &ep, stk::sockaddr *addr, int *len);

}  // namespace linuxport

#endif  // LINUXPORT_ADDRESS_H
