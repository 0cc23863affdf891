// lwIP network interface on the board's SMSC LAN9118 Ethernet controller
// (0x40200000, external interrupt 13).
#ifndef BOARD_LAN9118_H
#define BOARD_LAN9118_H

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

// Counts the driver keeps beyond lwIP's link counters (lwip_stats.link).
typedef struct Lan9118Counters {
  uint32_t interrupts;    // receive interrupts taken
  uint32_t chip_dropped;  // frames the controller dropped (RX_DROP): its FIFO was full
  uint32_t rx_bad;        // frames with an error or an impossible length, skipped
  uint32_t rx_no_pbuf;    // frames skipped for want of a pool buffer
  uint32_t rx_refused;    // frames lwIP's input refused (its mailbox was full)
  uint32_t tx_no_room;    // frames dropped because the transmit FIFO stayed full
  uint32_t tx_errors;     // frames the controller reported failed
  uint32_t link_up;       // PHY link status at the last look
} Lan9118Counters;

// The init function for netif_add, called with the core lock held;
// netif->state must point to the interface's six-byte MAC address. Resets the
// controller and its PHY, sets the MAC address, passes all multicast frames
// (IPv6 neighbour discovery), starts the receive task and the receive
// interrupt. Returns ERR_IF when no LAN9118 answers, ERR_MEM when the receive
// task cannot be created.
err_t lan9118_netif_init(struct netif *netif);

// A copy of the driver's counters.
void lan9118_counters(Lan9118Counters *out);

// The receive interrupt's handler, named in the vector table.
void lan9118_handler(void);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_LAN9118_H
