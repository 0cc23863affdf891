// What the lwIP port asks of the platform it runs on, beyond lwIP's sys_arch:
// lwiptarget implements these on Linux, the board on its own kernel.
#ifndef LWIPPORT_PLATFORM_H
#define LWIPPORT_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

// The calling thread's own pointer slot, null until the port sets it. The port
// keeps the thread's task record there (TaskSelf, the descriptor session).
void **lwipport_task_slot(void);

// Writes one formatted debug line (DbgPrintf's output) where the platform
// shows it: standard error on Linux, the UART on the board.
void lwipport_debug_write(const char *text, unsigned len);

#ifdef __cplusplus
}
#endif

#endif  // LWIPPORT_PLATFORM_H
