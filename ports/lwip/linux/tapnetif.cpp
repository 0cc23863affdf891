// lwIP's side of lwiptarget's link; see tapnetif.h. Each frame read from the TAP
// device goes into a buffer of the pbuf pool, which holds a whole frame (a short
// frame into one from the heap when the pool is empty: lwipport/frames.h), and
// from there to the tcpip thread. While the tcpip thread's mailbox is full,
// frames wait in the TAP device's queue, as they would in a board's receive
// ring: dropping one there cost a client its handshake's last ACK under load,
// and lwIP answers that only 3 s later, and 6 s after that if it happens again.
// A long frame that finds the pool empty waits a little for the tcpip thread
// to free a buffer; once one has waited in vain, the pool is held by what tasks
// have not read, and frames that find it empty are dropped at once until it has
// a buffer again. A frame waiting there would hold up every frame behind it,
// the acknowledgement a blocked task waits for to read on among them, a wait
// each. A dropped frame is counted.
#include "tapnetif.h"

#include <cstring>

#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwipport/frames.h"

namespace tapnetif {
namespace {

// A locally administered address for lwIP's end of the link.
constexpr u8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr int kWaitMs = 1000;    // for a place in the tcpip thread's mailbox
constexpr int kPoolWaitMs = 20;  // for a pool buffer, while the pool is not dry

struct Link {
  struct netif netif;
  linkdev::Device dev;
  int mtu;
  bool dry;  // a frame waited in vain for the pool, which has not had a buffer since
};
Link link;

err_t linkOutput(struct netif *netif, struct pbuf *p) {
  (void)netif;
  unsigned char frame[linkdev::kMaxFrame];
  if (p->tot_len > sizeof frame) {
    LINK_STATS_INC(link.lenerr);
    return ERR_BUF;
  }
  pbuf_copy_partial(p, frame, p->tot_len, 0);
  if (!link.dev.write(link.dev.self, frame, p->tot_len)) {
    LINK_STATS_INC(link.err);
    return ERR_IF;
  }
  LINK_STATS_INC(link.xmit);
  return ERR_OK;
}

err_t init(struct netif *netif) {
  netif->name[0] = 't';
  netif->name[1] = 'p';
  netif->output = etharp_output;
  netif->output_ip6 = ethip6_output;
  netif->linkoutput = linkOutput;
  netif->mtu = static_cast<u16_t>(link.mtu);
  netif->mtu6 = static_cast<u16_t>(link.mtu);
  netif->hwaddr_len = sizeof kMac;
  std::memcpy(netif->hwaddr, kMac, sizeof kMac);
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_MLD6;
  return ERR_OK;
}

// Whether lwIP's pool has no element left. Its counters are read without the
// core lock: a hint, which the allocation itself then settles.
bool exhausted(memp_t pool) {
  const struct stats_mem *m = lwip_stats.memp[pool];
  return m->used >= m->avail;
}

// Hands one frame to the tcpip thread. False when it had to be dropped. While
// a frame waits, the pools are only looked at: an allocation that fails counts
// one pool error.
bool deliver(const unsigned char *frame, u16_t len) {
  if (link.dry && !exhausted(MEMP_PBUF_POOL)) link.dry = false;
  const int poolWait = link.dry || len <= LWIPPORT_SHORT_FRAME ? 0 : kPoolWaitMs;
  for (int waited = 0;; ++waited) {
    bool last = waited == kWaitMs;
    if (waited > 0) {
      sys_msleep(1);
      if (!last && exhausted(MEMP_TCPIP_MSG_INPKT)) continue;
      if (waited < poolWait && exhausted(MEMP_PBUF_POOL)) continue;
    }
    struct pbuf *p = lwipport_frame_buffer(len);
    if (p == nullptr) {
      if (waited < poolWait) continue;
      link.dry = true;
      LINK_STATS_INC(link.memerr);
      return false;
    }
    pbuf_take(p, frame, len);
    if (link.netif.input(p, &link.netif) == ERR_OK) return true;
    pbuf_free(p);
    if (last) return false;
  }
}

// Feeds the interface every frame that arrives, until the device fails.
void receive(void *) {
  // A little more than a frame, so that an oversized one shows as such.
  unsigned char frame[linkdev::kMaxFrame + 64];
  for (;;) {
    long n = link.dev.read(link.dev.self, frame, sizeof frame);
    if (n < 0) return;
    if (n == 0) continue;
    if (static_cast<size_t>(n) > linkdev::kMaxFrame) {
      LINK_STATS_INC(link.lenerr);
      continue;
    }
    LINK_STATS_INC(link.recv);
    if (!deliver(frame, static_cast<u16_t>(n))) LINK_STATS_INC(link.drop);
  }
}

void started(void *arg) { sys_sem_signal(static_cast<sys_sem_t *>(arg)); }

}  // namespace

bool start(const linkdev::Device &dev, int mtu) {
  link.dev = dev;
  link.mtu = mtu;
  sys_sem_t up;
  if (sys_sem_new(&up, 0) != ERR_OK) return false;
  tcpip_init(started, &up);
  sys_arch_sem_wait(&up, 0);
  sys_sem_free(&up);

  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 10, 0, 0, 2);
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gw, 10, 0, 0, 1);
  ip6_addr_t addr6;
  ip6addr_aton("fd00::2", &addr6);
  s8_t index = -1;
  LOCK_TCPIP_CORE();
  bool ok = netif_add(&link.netif, &addr, &mask, &gw, nullptr, init, tcpip_input) != nullptr;
  if (ok) {
    netif_set_default(&link.netif);
    // Static addresses, valid at once: no duplicate detection delay.
    netif_create_ip6_linklocal_address(&link.netif, 1);
    netif_ip6_addr_set_state(&link.netif, 0, IP6_ADDR_PREFERRED);
    ok = netif_add_ip6_address(&link.netif, &addr6, &index) == ERR_OK;
  }
  if (ok) {
    netif_ip6_addr_set_state(&link.netif, index, IP6_ADDR_PREFERRED);
    netif_set_link_up(&link.netif);
    netif_set_up(&link.netif);
  }
  UNLOCK_TCPIP_CORE();
  if (ok) sys_thread_new("tap-receive", receive, nullptr, 0, 0);
  return ok;
}

}  // namespace tapnetif
