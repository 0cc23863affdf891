// The calls of stack/stack.h with C++ linkage, for a port on Linux: stk::socket,
// stk::send and the rest are symbols of their own and never collide with the C
// library's functions of the same names, which the port's own Linux side (and
// lwiptarget's) still uses.
#ifndef STACKPORT_CXX_H
#define STACKPORT_CXX_H

#define STACK_API_BEGIN
#define STACK_API_END

#endif  // STACKPORT_CXX_H
