// Port header of the lwIP port on Linux: the calls of stack/stack.h keep C++
// linkage, so stk::socket and the rest never collide with the C library's
// functions of the same names, which lwiptarget's own Linux side still uses.
// On the board the same port is built with ports/bare's header instead, and the
// calls become the C symbols the target objects expect.
#ifndef STACKPORT_LWIP_H
#define STACKPORT_LWIP_H

#define STACK_API_BEGIN
#define STACK_API_END

#endif  // STACKPORT_LWIP_H
