// The calls of stack/stack.h with C linkage: the plain C symbols that a board's
// network stack exports (and that the lwIP port provides on the board).
#ifndef STACKPORT_C_H
#define STACKPORT_C_H

#define STACK_API_BEGIN extern "C" {
#define STACK_API_END }

#endif  // STACKPORT_C_H
