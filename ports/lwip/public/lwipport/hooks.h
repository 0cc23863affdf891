/* lwIP's hooks that the kit sets (LWIP_HOOK_FILENAME in lwipopts.h), built
 * into every lwIP library of the kit (hooks.cpp). lwIP's files include this
 * header after their own. */
#ifndef LWIPPORT_HOOKS_H
#define LWIPPORT_HOOKS_H

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;
struct pbuf;

/* Sees every TCP segment that has found its PCB, before lwIP acts on it, and
 * counts the connection requests that a listener with a full backlog is about
 * to drop (lwIP drops them without a word). Lets every segment through. */
err_t lwipport_tcp_inpacket(struct tcp_pcb *pcb, struct tcp_hdr *hdr, u16_t optlen, u16_t opt1len,
                            u8_t *opt2, struct pbuf *p);

/* How many such requests there have been. */
unsigned long lwipport_connections_refused(void);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  lwipport_tcp_inpacket(pcb, hdr, optlen, opt1len, opt2, p)

#endif /* LWIPPORT_HOOKS_H */
