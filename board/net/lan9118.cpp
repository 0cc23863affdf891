// The LAN9118 netif (see board/lan9118.h), from the controller's register set:
// system registers at 0x40200000, the MAC's own registers reached through
// MAC_CSR_CMD/MAC_CSR_DATA, the PHY's through the MAC's MII_ACC/MII_DATA.
//
// Receive: the controller raises RSFL (RX status FIFO level) when a frame's
// status word is queued. The handler masks RSFL and wakes the receive task,
// which copies each frame out of the RX data FIFO by 32-bit words into a
// PBUF_POOL pbuf and hands it to netif->input (tcpip_input: a post to the
// tcpip thread), then unmasks RSFL. lwIP is never called from the handler.
// Transmit: linkoutput runs with the core lock held, writes commands A and B
// and the words of each pbuf of the chain into the TX data FIFO.
#include "board/lan9118.h"

#include "board/cortexm.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwipport/frames.h"

static_assert(ETH_PAD_SIZE == 2,
              "RX_CFG's data offset and TX's start offset assume two bytes of padding");

namespace {

using cortexm::reg;

// System registers.
constexpr uint32_t kBase = 0x40200000;
constexpr uint32_t kRxData = kBase + 0x00;    // RX data FIFO port
constexpr uint32_t kTxData = kBase + 0x20;    // TX data FIFO port
constexpr uint32_t kRxStatus = kBase + 0x40;  // RX status FIFO port
constexpr uint32_t kTxStatus = kBase + 0x48;  // TX status FIFO port
constexpr uint32_t kIrqCfg = kBase + 0x54;
constexpr uint32_t kIntSts = kBase + 0x58;  // write 1 to clear
constexpr uint32_t kIntEn = kBase + 0x5C;
constexpr uint32_t kByteTest = kBase + 0x64;
constexpr uint32_t kFifoInt = kBase + 0x68;
constexpr uint32_t kRxCfg = kBase + 0x6C;
constexpr uint32_t kTxCfg = kBase + 0x70;
constexpr uint32_t kHwCfg = kBase + 0x74;
constexpr uint32_t kRxFifoInf = kBase + 0x7C;
constexpr uint32_t kTxFifoInf = kBase + 0x80;
constexpr uint32_t kPmtCtrl = kBase + 0x84;
constexpr uint32_t kRxDrop = kBase + 0xA0;  // frames dropped, cleared on read
constexpr uint32_t kMacCsrCmd = kBase + 0xA4;
constexpr uint32_t kMacCsrData = kBase + 0xA8;

constexpr uint32_t kByteTestValue = 0x87654321;
constexpr uint32_t kIrqEnable = 1u << 8;               // IRQ_CFG.IRQ_EN
constexpr uint32_t kIrqActiveHigh = 1u << 4;           // IRQ_CFG.IRQ_POL
constexpr uint32_t kIrqPushPull = 1u << 0;             // IRQ_CFG.IRQ_TYPE
constexpr uint32_t kIntRsfl = 1u << 3;                 // RX status FIFO level
constexpr uint32_t kRxDataOffset = ETH_PAD_SIZE << 8;  // RX_CFG.RXDOFF, bits 12:8
constexpr uint32_t kTxOn = 1u << 1;                    // TX_CFG.TX_ON
constexpr uint32_t kTxStatusOverrun = 1u << 2;  // TX_CFG.TXSAO: drop statuses rather than stop
constexpr uint32_t kSoftReset = 1u << 0;        // HW_CFG.SRST
constexpr uint32_t kReady = 1u << 0;            // PMT_CTRL.READY
constexpr uint32_t kCsrBusy = 1u << 31;         // MAC_CSR_CMD
constexpr uint32_t kCsrRead = 1u << 30;

inline uint32_t rx_status_used() { return (reg(kRxFifoInf) >> 16) & 0xFF; }
inline uint32_t tx_status_used() { return (reg(kTxFifoInf) >> 16) & 0xFF; }
inline uint32_t tx_data_free() { return reg(kTxFifoInf) & 0xFFFF; }

// MAC registers (MAC_CSR_CMD address field).
constexpr uint32_t kMacCr = 1;
constexpr uint32_t kMacAddrH = 2;
constexpr uint32_t kMacAddrL = 3;
constexpr uint32_t kMiiAcc = 6;
constexpr uint32_t kMiiData = 7;
constexpr uint32_t kMacRxEnable = 1u << 2;
constexpr uint32_t kMacTxEnable = 1u << 3;
constexpr uint32_t kMacPassMulticast = 1u << 19;  // MCPAS
constexpr uint32_t kMacFullDuplex = 1u << 20;     // FDPX
constexpr uint32_t kMiiBusy = 1u << 0;
constexpr uint32_t kMiiWrite = 1u << 1;

// The internal PHY (address 1) and its standard registers.
constexpr uint32_t kPhyAddress = 1;
constexpr uint32_t kPhyControl = 0;    // BMCR
constexpr uint32_t kPhyStatus = 1;     // BMSR
constexpr uint32_t kPhyAdvertise = 4;  // ANAR
constexpr uint32_t kPhyReset = 1u << 15;
constexpr uint32_t kPhyAutoNegotiate = (1u << 12) | (1u << 9);  // enable and restart
constexpr uint32_t kPhyAdvertiseAll = 0x01E1;  // 10/100, half and full duplex, IEEE 802.3
constexpr uint32_t kPhyLinkUp = 1u << 2;

// RX status word: length in bits 29:16 (with the 4-byte FCS), error summary in bit 15.
constexpr uint32_t kRxErrorSummary = 1u << 15;
constexpr uint32_t kFcsBytes = 4;
constexpr uint32_t kMinFrame = 14 + kFcsBytes;
constexpr uint32_t kMaxFrame = 1518 + 4;  // a VLAN-tagged frame with its FCS
// TX command A: data start offset in 20:16, first and last segment, buffer size.
constexpr uint32_t kTxFirst = 1u << 13;
constexpr uint32_t kTxLast = 1u << 12;
constexpr uint32_t kTxErrorSummary = 1u << 15;

constexpr unsigned kRxIrq = 13;
constexpr unsigned kRxTaskPriority = 6;  // above the tcpip thread it feeds
constexpr uint32_t kRxTaskStack = 512;
// A wake-up the receive task does not miss for long even if an interrupt went
// astray: it looks at the status FIFO at least this often.
constexpr uint32_t kRxPollMs = 100;
// Bounds on waits for the controller: a few ms of a 25 MHz core each.
constexpr unsigned kSpinLimit = 100000;

// The driver's state: one controller.
struct Lan9118 {
  struct netif *netif;
  KSem rx_ready;
  Lan9118Counters counters;
};
Lan9118 lan;

// lwIP's link counters, bumped from the receive task and from linkoutput in
// the tcpip thread alike: each increment masks interrupts so none is lost.
#define LINK_COUNT(field, n)                   \
  do {                                         \
    uint32_t count_saved = k_critical_enter(); \
    STATS_INC_BY(link.field, n);               \
    k_critical_leave(count_saved);             \
  } while (0)
#if LINK_STATS
#define STATS_INC_BY(x, n) (lwip_stats.x = static_cast<STAT_COUNTER>(lwip_stats.x + (n)))
#else
#define STATS_INC_BY(x, n)
#endif

bool wait_clear(uint32_t address, uint32_t bits) {
  for (unsigned i = 0; i < kSpinLimit; ++i) {
    if ((reg(address) & bits) == 0) return true;
  }
  return false;
}

uint32_t mac_read(uint32_t index) {
  wait_clear(kMacCsrCmd, kCsrBusy);
  reg(kMacCsrCmd) = kCsrBusy | kCsrRead | index;
  wait_clear(kMacCsrCmd, kCsrBusy);
  return reg(kMacCsrData);
}

void mac_write(uint32_t index, uint32_t value) {
  wait_clear(kMacCsrCmd, kCsrBusy);
  reg(kMacCsrData) = value;
  reg(kMacCsrCmd) = kCsrBusy | index;
  wait_clear(kMacCsrCmd, kCsrBusy);
}

bool mii_idle() {
  for (unsigned i = 0; i < kSpinLimit; ++i) {
    if ((mac_read(kMiiAcc) & kMiiBusy) == 0) return true;
  }
  return false;
}

uint32_t phy_read(uint32_t index) {
  mii_idle();
  mac_write(kMiiAcc, (kPhyAddress << 11) | (index << 6) | kMiiBusy);
  mii_idle();
  return mac_read(kMiiData) & 0xFFFF;
}

void phy_write(uint32_t index, uint32_t value) {
  mii_idle();
  mac_write(kMiiData, value);
  mac_write(kMiiAcc, (kPhyAddress << 11) | (index << 6) | kMiiWrite | kMiiBusy);
  mii_idle();
}

// Skips a frame's words in the RX data FIFO by reading them. The controller
// also offers a fast-forward (RX_DP_CTRL.RX_FFWD) for this, but on the
// emulated board it leaves the FIFO out of step: after the first frame skipped
// that way under load, every later frame was read from the wrong word, lwIP
// threw each away as garbage, and the board never answered again. A skip is
// rare (a frame with an error, or no pool buffer for it), and at most 381
// reads of a register cost a few microseconds on a real chip.
void skip_frame(uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t discarded = reg(kRxData);
    (void)discarded;
  }
}

// Takes one frame out of the FIFOs and hands it to lwIP.
void receive_frame(struct netif *netif) {
  uint32_t status = reg(kRxStatus);
  uint32_t length = (status >> 16) & 0x3FFF;
  uint32_t words = (ETH_PAD_SIZE + length + 3) / 4;
  if ((status & kRxErrorSummary) || length < kMinFrame || length > kMaxFrame) {
    skip_frame(words);
    ++lan.counters.rx_bad;
    LINK_COUNT(err, 1);
    LINK_COUNT(drop, 1);
    return;
  }
  // One buffer holds every word of the frame, the FCS included; the pbuf is
  // cut to the frame without the FCS afterwards.
  struct pbuf *p = lwipport_frame_buffer(static_cast<u16_t>(words * 4));
  if (!p || p->next) {
    if (p) pbuf_free(p);
    skip_frame(words);
    ++lan.counters.rx_no_pbuf;
    LINK_COUNT(memerr, 1);
    LINK_COUNT(drop, 1);
    return;
  }
  uint32_t *dst = static_cast<uint32_t *>(p->payload);  // payloads are MEM_ALIGNMENT-aligned
  for (uint32_t i = 0; i < words; ++i) dst[i] = reg(kRxData);
  pbuf_realloc(p, static_cast<u16_t>(ETH_PAD_SIZE + length - kFcsBytes));
  LINK_COUNT(recv, 1);
  if (netif->input(p, netif) != ERR_OK) {
    pbuf_free(p);
    ++lan.counters.rx_refused;
    LINK_COUNT(drop, 1);
  }
}

// The receive task: waits for the handler's word (or the poll period), empties
// the status FIFO frame by frame, then lets RSFL interrupt again.
void receive_task(void *arg) {
  struct netif *netif = static_cast<struct netif *>(arg);
  for (;;) {
    k_sem_take(&lan.rx_ready, kRxPollMs);
    while (rx_status_used() > 0) receive_frame(netif);
    uint32_t dropped = reg(kRxDrop);
    lan.counters.chip_dropped += dropped;
    if (dropped) LINK_COUNT(drop, dropped);
    uint32_t saved = k_critical_enter();
    reg(kIntEn) = reg(kIntEn) | kIntRsfl;
    k_critical_leave(saved);
  }
}

// Writes a pbuf chain as one frame: per non-empty pbuf, command A (its start
// offset within the first word, size, first/last flags), command B (tag and
// frame length) and its words, read from the word boundary below the data.
err_t link_output(struct netif *, struct pbuf *p) {
  uint32_t frame_length = p->tot_len - ETH_PAD_SIZE;
  uint32_t needed = 0;
  unsigned segments = 0;
  for (struct pbuf *q = p; q; q = q->next) {
    uint32_t skip = q == p ? ETH_PAD_SIZE : 0;
    if (q->len <= skip) continue;
    uint32_t start = reinterpret_cast<uint32_t>(q->payload) + skip;
    needed += 8 + ((start & 3) + q->len - skip + 3) / 4 * 4;
    ++segments;
  }
  if (segments == 0) return ERR_OK;
  unsigned spin = 0;
  while (tx_data_free() < needed && spin < kSpinLimit) ++spin;
  if (tx_data_free() < needed) {
    ++lan.counters.tx_no_room;
    LINK_COUNT(drop, 1);
    return ERR_MEM;
  }
  unsigned index = 0;
  for (struct pbuf *q = p; q; q = q->next) {
    uint32_t skip = q == p ? ETH_PAD_SIZE : 0;
    if (q->len <= skip) continue;
    uint32_t start = reinterpret_cast<uint32_t>(q->payload) + skip;
    uint32_t size = q->len - skip;
    uint32_t offset = start & 3;
    uint32_t command_a =
        (offset << 16) | size | (index == 0 ? kTxFirst : 0) | (index == segments - 1 ? kTxLast : 0);
    reg(kTxData) = command_a;
    reg(kTxData) = (frame_length << 16) | frame_length;
    const uint32_t *src = reinterpret_cast<const uint32_t *>(start - offset);
    for (uint32_t n = (offset + size + 3) / 4; n > 0; --n) reg(kTxData) = *src++;
    ++index;
  }
  LINK_COUNT(xmit, 1);
  while (tx_status_used() > 0) {
    if (reg(kTxStatus) & kTxErrorSummary) {
      ++lan.counters.tx_errors;
      LINK_COUNT(err, 1);
    }
  }
  return ERR_OK;
}

}  // namespace

extern "C" err_t lan9118_netif_init(struct netif *netif) {
  if (reg(kByteTest) != kByteTestValue) return ERR_IF;
  reg(kHwCfg) = reg(kHwCfg) | kSoftReset;
  if (!wait_clear(kHwCfg, kSoftReset)) return ERR_IF;
  for (unsigned i = 0; i < kSpinLimit && !(reg(kPmtCtrl) & kReady); ++i) {
  }

  const uint8_t *mac = static_cast<const uint8_t *>(netif->state);
  mac_write(kMacAddrL,
            mac[0] | (mac[1] << 8) | (mac[2] << 16) | (static_cast<uint32_t>(mac[3]) << 24));
  mac_write(kMacAddrH, mac[4] | (mac[5] << 8));
  phy_write(kPhyControl, kPhyReset);
  for (unsigned i = 0; i < 1000 && (phy_read(kPhyControl) & kPhyReset); ++i) {
  }
  phy_write(kPhyAdvertise, kPhyAdvertiseAll);
  phy_write(kPhyControl, kPhyAutoNegotiate);
  mac_write(kMacCr, kMacTxEnable | kMacRxEnable | kMacFullDuplex | kMacPassMulticast);

  reg(kRxCfg) = kRxDataOffset;
  reg(kTxCfg) = kTxOn | kTxStatusOverrun;
  reg(kFifoInt) = reg(kFifoInt) & ~0xFFu;  // RSFL as soon as one status word waits
  reg(kIntSts) = 0xFFFFFFFFu;
  reg(kIntEn) = kIntRsfl;
  reg(kIrqCfg) = kIrqEnable | kIrqActiveHigh | kIrqPushPull;

  for (unsigned i = 0; i < 6; ++i) netif->hwaddr[i] = mac[i];
  netif->hwaddr_len = 6;
  netif->mtu = 1500;
  netif->name[0] = 'e';
  netif->name[1] = 'n';
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_MLD6;
  netif->output = etharp_output;
  netif->output_ip6 = ethip6_output;
  netif->linkoutput = link_output;

  lan.netif = netif;
  k_sem_init(&lan.rx_ready, 0);
  if (!k_task_create("lan9118", receive_task, netif, kRxTaskStack, kRxTaskPriority)) return ERR_MEM;
  cortexm::irq_enable(kRxIrq, cortexm::kPriorityDevice);

  lan.counters.link_up = (phy_read(kPhyStatus) & kPhyLinkUp) != 0;
  if (lan.counters.link_up) netif_set_link_up(netif);
  return ERR_OK;
}

extern "C" void lan9118_counters(Lan9118Counters *out) {
  uint32_t saved = k_critical_enter();
  *out = lan.counters;
  k_critical_leave(saved);
}

// RSFL: mask it (the receive task unmasks it when the FIFO is empty), clear
// it, and wake the task.
extern "C" void lan9118_handler(void) {
  uint32_t pending = reg(kIntSts) & reg(kIntEn);
  if (pending & kIntRsfl) {
    reg(kIntEn) = reg(kIntEn) & ~kIntRsfl;
    ++lan.counters.interrupts;
    k_sem_give(&lan.rx_ready);
  }
  reg(kIntSts) = pending;
}
