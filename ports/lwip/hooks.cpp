// lwIP's hooks that the kit sets; see lwipport/hooks.h. Built into lwIP's own
// library, so every program on lwIP has them, the port or not.
#include "lwipport/hooks.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"

// Packets that lwIP loops back to itself come in with our own source address
// too; the source filter below knows only the wire.
#if ENABLE_LOOPBACK
#error "lwipport_ip4_input/lwipport_ip6_input would drop looped-back packets"
#endif

namespace {

std::atomic<unsigned long> refused;  // counted by the tcpip thread, read by anyone

#if LWIP_IPV4
// Whether an IPv4 source address is ours or a loopback one.
bool forged4(const ip4_addr_t &src) {
  if ((lwip_ntohl(ip4_addr_get_u32(&src)) >> 24) == IP_LOOPBACKNET) return true;
  struct netif *n;
  NETIF_FOREACH(n) {
    if (!ip4_addr_isany(netif_ip4_addr(n)) && ip4_addr_cmp(&src, netif_ip4_addr(n))) return true;
  }
  return false;
}
#endif

#if LWIP_IPV6
// Whether an IPv6 source address is ours (one in use: a tentative one may be
// another node's, which duplicate address detection must hear) or loopback.
bool forged6(const ip6_addr_t &src) {
  if (ip6_addr_isloopback(&src)) return true;
  struct netif *n;
  NETIF_FOREACH(n) {
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
      if (ip6_addr_isvalid(netif_ip6_addr_state(n, i)) &&
          ip6_addr_cmp_zoneless(&src, netif_ip6_addr(n, i)))
        return true;
    }
  }
  return false;
}
#endif

}  // namespace

// The listener's oldest connection still in its handshake (a SYN answered, the
// peer's ACK not come), or null.
struct tcp_pcb *oldest_half_open(const struct tcp_pcb_listen *listener) {
  struct tcp_pcb *oldest = nullptr;
  for (struct tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->state == SYN_RCVD && p->listener == listener &&
        (oldest == nullptr || static_cast<s32_t>(p->tmr - oldest->tmr) < 0))
      oldest = p;
  }
  return oldest;
}

extern "C" err_t lwipport_tcp_inpacket(struct tcp_pcb *pcb, struct tcp_hdr *hdr, u16_t, u16_t,
                                       u8_t *, struct pbuf *) {
  // A SYN alone, to a listener whose backlog is full: tcp_listen_input() would
  // drop it. When a half-open connection takes the place, that one is reset
  // instead and the SYN is served: lwIP keeps a half-open connection for 20 s,
  // so one SYN from an address that never answers would shut a listener with
  // a backlog of 1 for that long. Either way a connection is refused.
  if (pcb->state == LISTEN && (TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN) {
    const struct tcp_pcb_listen *listener = reinterpret_cast<const struct tcp_pcb_listen *>(pcb);
    if (listener->accepts_pending >= listener->backlog) {
      refused.fetch_add(1, std::memory_order_relaxed);
      if (struct tcp_pcb *half = oldest_half_open(listener)) tcp_abort(half);
    }
  }
  return ERR_OK;
}

extern "C" unsigned long lwipport_connections_refused(void) {
  return refused.load(std::memory_order_relaxed);
}

// The hooks run before lwIP has checked the header's length: a packet too
// short for its header is left to lwIP, which drops it.
extern "C" int lwipport_ip4_input(struct pbuf *p, struct netif *) {
#if LWIP_IPV4
  if (p->len < IP_HLEN) return 0;
  ip4_addr_t src;
  memcpy(&src, static_cast<const u8_t *>(p->payload) + offsetof(struct ip_hdr, src), sizeof src);
  if (!forged4(src)) return 0;
  IP_STATS_INC(ip.drop);
  pbuf_free(p);
  return 1;
#else
  (void)p;
  return 0;
#endif
}

extern "C" int lwipport_ip6_input(struct pbuf *p, struct netif *) {
#if LWIP_IPV6
  if (p->len < IP6_HLEN) return 0;
  ip6_addr_t src;
  ip6_addr_set_zero(&src);
  memcpy(src.addr, static_cast<const u8_t *>(p->payload) + offsetof(struct ip6_hdr, src),
         sizeof src.addr);
  if (!forged6(src)) return 0;
  IP6_STATS_INC(ip6.drop);
  pbuf_free(p);
  return 1;
#else
  (void)p;
  return 0;
#endif
}
