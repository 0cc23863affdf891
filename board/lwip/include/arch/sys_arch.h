/* lwIP's operating system types on the board's kernel. Semaphores and mutexes
 * are kernel objects held inside lwIP's own structures (a kernel object is a
 * word or two, and needs no teardown); a mailbox is a handle to one of the
 * fixed-size mailboxes of sys_arch.cpp, since lwIP's structures would
 * otherwise carry every ring. */
#ifndef BOARD_ARCH_SYS_ARCH_H
#define BOARD_ARCH_SYS_ARCH_H

#include <stddef.h>
#include <stdint.h>

#include "board/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sys_sem {
  KSem sem;
  uint8_t valid;
} sys_sem_t;

typedef struct sys_mutex {
  KMutex mutex;
  uint8_t valid;
} sys_mutex_t;

typedef struct SysMbox *sys_mbox_t; /* null: invalid */
typedef KTask *sys_thread_t;
typedef uint32_t sys_prot_t; /* PRIMASK as it was */

#define sys_sem_valid(s) ((s)->valid != 0)
#define sys_sem_set_invalid(s) ((s)->valid = 0)
#define sys_mutex_valid(m) ((m)->valid != 0)
#define sys_mutex_set_invalid(m) ((m)->valid = 0)
#define sys_mbox_valid(m) (*(m) != NULL)
#define sys_mbox_set_invalid(m) (*(m) = NULL)
#define sys_msleep(ms) k_sleep(ms)

/* How many of sys_arch's mailboxes are in use now and at most so far. */
void sys_arch_mbox_usage(unsigned *used, unsigned *peak, unsigned *total);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_ARCH_SYS_ARCH_H */
