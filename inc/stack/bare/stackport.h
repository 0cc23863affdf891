// Port header for a board: the calls of stack/stack.h are the C symbols that the
// target network stack exports.
#ifndef STACK_BARE_STACKPORT_H
#define STACK_BARE_STACKPORT_H

#define STACK_API_BEGIN extern "C" {
#define STACK_API_END }

#endif  // STACK_BARE_STACKPORT_H
