// net_up and net_set_mtu: see app.h.
#include "app.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "board/lan9118.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"

namespace {

// A locally administered address (bit 1 of the first byte).
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x4b, 0x49, 0x54, 0x02};
// How long net_up waits, in milliseconds, for tcpip_init's callback before it reports the network
// as failed.
constexpr uint32_t kTcpipStartMs = 1000;

// The interface and the word that the tcpip thread is running.
struct Net {
  struct netif netif;
  KSem tcpip_ready;
};
Net net;

// Runs on the tcpip thread once it is up; arg is net.tcpip_ready, so this give is what releases
// the take in net_up.
void tcpip_ready(void *arg) { k_sem_give(static_cast<KSem *>(arg)); }

}  // namespace

bool net_up() {
  // The count starts at 0, so the take below blocks until the callback gives.
  k_sem_init(&net.tcpip_ready, 0);
  tcpip_init(tcpip_ready, &net.tcpip_ready);
  if (k_sem_take(&net.tcpip_ready, kTcpipStartMs) != K_OK) {
    debug_printf("Network failed: the tcpip thread did not start");
    return false;
  }
  ip4_addr_t address, mask, gateway;
  IP4_ADDR(&address, 10, 0, 0, 2);
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gateway, 10, 0, 0, 1);
  ip6_addr_t global;
  IP6_ADDR(&global, PP_HTONL(0xFD000000UL), 0, 0, PP_HTONL(0x00000002UL));

  // The tcpip thread is already running, so every netif call is made under the core lock, and each
  // return path below unlocks first.
  LOCK_TCPIP_CORE();
  if (!netif_add(&net.netif, &address, &mask, &gateway, const_cast<uint8_t *>(kMac),
                 lan9118_netif_init, tcpip_input)) {
    UNLOCK_TCPIP_CORE();
    debug_printf("Network failed: no LAN9118 answers at 0x40200000");
    return false;
  }
  // Static addresses are usable at once: no duplicate address detection.
  netif_create_ip6_linklocal_address(&net.netif, 1);
  netif_ip6_addr_set_state(&net.netif, 0, IP6_ADDR_PREFERRED);
  // The index stays -1 when no address slot is free; the global address is then skipped without
  // failing net_up.
  s8_t index = -1;
  netif_add_ip6_address(&net.netif, &global, &index);
  if (index >= 0) netif_ip6_addr_set_state(&net.netif, index, IP6_ADDR_PREFERRED);
  netif_set_default(&net.netif);
  netif_set_up(&net.netif);
  // A missing link is only reported; net_up still succeeds and the interface stays up.
  bool link = netif_is_link_up(&net.netif);
  UNLOCK_TCPIP_CORE();
  if (!link) debug_printf("Network: the LAN9118 reports no link");
  return true;
}

bool net_set_mtu(unsigned mtu) {
  // Values outside 576..1500 are refused and leave both MTUs as they were.
  if (mtu < 576 || mtu > 1500) return false;
  LOCK_TCPIP_CORE();
  net.netif.mtu = static_cast<u16_t>(mtu);
  net.netif.mtu6 = static_cast<u16_t>(mtu);
  UNLOCK_TCPIP_CORE();
  return true;
}
