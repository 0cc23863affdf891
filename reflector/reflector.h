// The echo service tasks: TCP and UDP echo on port 7, one TCP session at a time.
#ifndef REFLECTOR_REFLECTOR_H
#define REFLECTOR_REFLECTOR_H

// Task bodies for the target's kernel, callable from C and C++: reflector serves
// IPv4, v6reflector IPv6.
// They serve for ever; after a fatal socket failure they close their sockets,
// print their fatal debug line and block their own task.
#ifdef __cplusplus
extern "C" {
#endif
void reflector(void);
void v6reflector(void);
#ifdef __cplusplus
}
#endif

#endif  // REFLECTOR_REFLECTOR_H
