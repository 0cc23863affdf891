// Port header for a board's own stack: the calls of stack/stack.h are the C
// symbols that the target network stack exports.
#ifndef STACKPORT_BARE_H
#define STACKPORT_BARE_H

#define STACK_API_BEGIN extern "C" {
#define STACK_API_END }

#endif  // STACKPORT_BARE_H
