// Address records of the stack interface; see address.h. Target-clean: the
// board builds it too.
#include "address.h"

#include <cstring>

namespace portcommon {

int versionOf(int family) { return family == stk::AF_INET ? 4 : family == stk::AF_INET6 ? 6 : 0; }

bool toEndpoint(const stk::sockaddr *addr, int len, Endpoint *ep) {
  if (addr == nullptr) return false;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(addr);
  std::memset(ep, 0, sizeof *ep);
  // The port is read high byte first whatever the CPU's order, so bytes 0x00 0x07 give port 7.
  ep->port = static_cast<uint16_t>(b[2] << 8 | b[3]);
  // The length alone decides if the record is whole: 16 bytes for IPv4, 28 for IPv6. A 16-byte
  // record with the IPv6 family gives false.
  if (b[1] == stk::AF_INET && len >= static_cast<int>(sizeof(stk::sockaddr_in))) {
    ep->version = 4;
    std::memcpy(ep->address, b + 4, 4);
    return true;
  }
  if (b[1] == stk::AF_INET6 && len >= static_cast<int>(sizeof(stk::sockaddr_in6))) {
    ep->version = 6;
    // The flow information is read high byte first like the port, but the scope is copied as it
    // lies, in the CPU's order.
    ep->flowinfo = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
    std::memcpy(ep->address, b + 8, 16);
    std::memcpy(&ep->scope, b + 24, 4);
    return true;
  }
  return false;
}

bool fromEndpoint(const Endpoint &ep, stk::sockaddr *addr, int *len) {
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
  // The length byte is always filled, though toEndpoint() ignores it.
  rec[0] = static_cast<uint8_t>(size);
  // Only min(*len, size) bytes are copied. A 16-byte buffer for an IPv6 endpoint gets the first 16
  // bytes while *len becomes 28, so the caller can see the cut.
  if (addr != nullptr && len != nullptr && *len > 0)
    std::memcpy(addr, rec, static_cast<size_t>(*len < size ? *len : size));
  if (len != nullptr) *len = size;
  return true;
}

}  // namespace portcommon
