// Port header of the Linux port: the calls of stack/stack.h keep C++ linkage, so
// stk::socket, stk::send and the rest are symbols of their own and never collide
// with the Linux C library's functions of the same names.
#ifndef STACKPORT_LINUX_H
#define STACKPORT_LINUX_H

#define STACK_API_BEGIN
#define STACK_API_END

#endif  // STACKPORT_LINUX_H
