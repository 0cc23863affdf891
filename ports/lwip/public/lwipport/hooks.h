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
struct netif;

/* Sees every IPv4 and IPv6 packet as it arrives, before lwIP looks at it, and
 * drops (and frees) one whose source address no one else may use: one of our
 * own addresses, or a loopback address. lwIP itself drops only broadcast and
 * multicast sources. Such a packet can only be forged, and the answer to it
 * can never be delivered: a SYN from our own address and port made a
 * half-open connection whose SYN-ACK waited on an address resolution of our
 * own address that no one answers, and that connection held the listener's
 * one backlog place for the 20 s lwIP gives a half-open connection. Returns 1
 * when the packet was dropped, 0 to let lwIP go on. Counted as dropped in
 * lwIP's IP statistics. */
int lwipport_ip4_input(struct pbuf *p, struct netif *inp);
int lwipport_ip6_input(struct pbuf *p, struct netif *inp);

/* Sees every TCP segment that has found its PCB, before lwIP acts on it. A SYN
 * to a listener with a full backlog is counted as a connection refused; when
 * the backlog holds a connection still in its handshake, the oldest such is
 * reset to make room (lwIP would keep it 20 s and drop every SYN meanwhile),
 * else lwIP drops the SYN. Lets every segment through. */
err_t lwipport_tcp_inpacket(struct tcp_pcb *pcb, struct tcp_hdr *hdr, u16_t optlen, u16_t opt1len,
                            u8_t *opt2, struct pbuf *p);

/* How many such requests there have been. */
unsigned long lwipport_connections_refused(void);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  lwipport_tcp_inpacket(pcb, hdr, optlen, opt1len, opt2, p)
#define LWIP_HOOK_IP4_INPUT(p, inp) lwipport_ip4_input(p, inp)
#define LWIP_HOOK_IP6_INPUT(p, inp) lwipport_ip6_input(p, inp)

#endif /* LWIPPORT_HOOKS_H */
