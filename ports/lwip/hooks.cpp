// lwIP's hooks that the kit sets; see lwipport/hooks.h. Built into lwIP's own
// library, so every program on lwIP has them, the port or not.
#include "lwipport/hooks.h"

#include <atomic>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace {

std::atomic<unsigned long> refused;  // counted by the tcpip thread, read by anyone

}  // namespace

extern "C" err_t lwipport_tcp_inpacket(struct tcp_pcb *pcb, struct tcp_hdr *hdr, u16_t, u16_t,
                                       u8_t *, struct pbuf *) {
  // A SYN alone, to a listener whose backlog is full: tcp_listen_input()
  // drops it.
  if (pcb->state == LISTEN && (TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN) {
    const struct tcp_pcb_listen *listener = reinterpret_cast<const struct tcp_pcb_listen *>(pcb);
    if (listener->accepts_pending >= listener->backlog)
      refused.fetch_add(1, std::memory_order_relaxed);
  }
  return ERR_OK;
}

extern "C" unsigned long lwipport_connections_refused(void) {
  return refused.load(std::memory_order_relaxed);
}
