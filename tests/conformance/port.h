// The port under test, as the conformance suite sees it. Each port's fixture
// (linux_port.cpp, lwip_port.cpp) implements this header, and the one suite
// (stack_conformance_test.cpp) is linked with each. Plain values only: no
// stack types and no Linux ones, so either side may include it.
#ifndef TESTS_CONFORMANCE_PORT_H
#define TESTS_CONFORMANCE_PORT_H

#include <cstdint>
#include <functional>

namespace conformance {

// One end of the link between the port and its Linux peer: the address as text,
// for the peer's Linux sockets, and as bytes, for the stack's address records.
struct End {
  const char *text4;
  uint8_t address4[4];
  const char *text6;
  uint8_t address6[16];
};

// Where the port sits, and what it promises beyond the common ground.
struct Port {
  End self;  // where the port's sockets answer
  End peer;  // where the Linux sockets of the cases sit
  // No-copy datagram buffers lent at once before recvncfrom() fails and the
  // datagram waits; 0 when the stack's own buffers run out first.
  int lendLimit;
};

// The port's figures for the cases.
const Port &port();

// Brings the port up before a case; false, with the reason on standard error,
// when it cannot.
bool bringUp();
// Ends what a case left running, before the suite counts what it left behind.
void bringDown();

// Runs `body` on a task of the port and waits for it to end. With `session`
// the task has opened its descriptor session; without, it is a task that has
// not, and never has.
void inTask(const std::function<void()> &body, bool session = true);

}  // namespace conformance

#endif  // TESTS_CONFORMANCE_PORT_H
