// Address records of the stack interface, as the tests that call it build them.
// Stack types only, so that the tests which include "stack/stack.h" keep clear
// of Linux's socket headers.
#ifndef TESTS_STACK_RECORDS_H
#define TESTS_STACK_RECORDS_H

#include <cstdint>
#include <cstring>

#include "stack/stack.h"

namespace stacktest {

// The generic view of a record, as the socket calls take it.
inline stk::sockaddr *record(void *p) { return static_cast<stk::sockaddr *>(p); }

// An IPv4 record of `address` and `port`, its length byte set.
inline stk::sockaddr_in record4(const uint8_t (&address)[4], uint16_t port) {
  stk::sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_len = sizeof sin;
  sin.sin_family = stk::AF_INET;
  sin.sin_port = stk::htons(port);
  std::memcpy(sin.sin_addr, address, 4);
  return sin;
}

}  // namespace stacktest

#endif  // TESTS_STACK_RECORDS_H
