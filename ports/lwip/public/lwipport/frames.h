/* Buffers for the frames a link hands to lwIP, built into every lwIP library
 * of the kit (frames.cpp). */
#ifndef LWIPPORT_FRAMES_H
#define LWIPPORT_FRAMES_H

#include "lwip/arch.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;

/* Frames no longer than this may come from the heap when the receive pool is
 * empty: an acknowledgement or a reset with every option, ARP, a neighbour
 * message. */
#define LWIPPORT_SHORT_FRAME 128

/* A buffer of len bytes for one frame that has just come in, or null when
 * there is none: from the receive pool, or, when the pool is empty and the
 * frame is short, from the heap. Buffers that tasks have not yet read can take
 * the whole pool; a task that is blocked in a send then waits for an
 * acknowledgement that finds no buffer, and its session never moves again. A
 * frame that carries no data is freed as soon as lwIP has read it, and short
 * ones that carry some are held only as long as a socket's mailbox has
 * places, so the heap lends little, and never for long. The pool's failed
 * allocation is counted either way. */
struct pbuf *lwipport_frame_buffer(u16_t len);

#ifdef __cplusplus
}
#endif

#endif /* LWIPPORT_FRAMES_H */
