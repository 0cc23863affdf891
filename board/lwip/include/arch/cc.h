/* lwIP's platform definitions for the board: the compiler is arm-none-eabi-gcc,
 * the C library is used for its string functions only, and the operating
 * system is the board's kernel (board/kernel.h). */
#ifndef BOARD_ARCH_CC_H
#define BOARD_ARCH_CC_H

#include <stdint.h>

#include "board/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte order: the Cortex-M4 runs little-endian; the swaps are REV16 and REV. */
#define BYTE_ORDER LITTLE_ENDIAN
#define lwip_htons(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define lwip_htonl(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))

/* errno: lwIP's own numbers (Linux's values) and one cell per task, as a
 * threaded C library would keep it. */
#define LWIP_PROVIDE_ERRNO 1
#define errno (*k_task_errno())

/* struct timeval and the character classes: lwIP's own, not the C library's. */
#define LWIP_TIMEVAL_PRIVATE 1
#define LWIP_NO_CTYPE_H 1

/* Diagnostics go to the UART as debug lines; a failed assertion prints its
 * line and the running task, then stops the board. */
void sys_arch_diag(const char *format, ...) __attribute__((format(printf, 1, 2)));
__attribute__((noreturn)) void sys_arch_assert(const char *message, const char *file, int line);
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    sys_arch_diag x;          \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) sys_arch_assert((x), __FILE__, __LINE__)

/* Initial sequence numbers and local ports. */
uint32_t sys_arch_random(void);
#define LWIP_RAND() sys_arch_random()

/* Threads (kernel priorities 1..7, higher runs first): the LAN9118 receive
 * task at 6 feeds the tcpip thread at 5; application tasks run below. Sizes
 * in bytes, from the kernel's stack arena, which the image sizes from its
 * table of every thread's stack (board/CMakeLists.txt). */
#define TCPIP_THREAD_STACKSIZE 1024
#define TCPIP_THREAD_PRIO 5
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_THREAD_PRIO 3

/* The LAN9118 puts two bytes in front of every received frame (RX_CFG
 * RXDOFF) and skips two on transmit (TX command A's data start offset), so
 * the IP header behind the 14-byte Ethernet header is word-aligned. */
#define ETH_PAD_SIZE 2

#ifdef __cplusplus
}
#endif

#endif /* BOARD_ARCH_CC_H */
