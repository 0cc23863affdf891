// lwIP's side of lwiptarget's link: the stack's network interface on the link
// (a TAP device or a VDE wire), at 10.0.0.2/24 and fd00::2/64. Plain values
// only: the caller sees neither lwIP's headers nor Linux's.
#ifndef LWIPLINUX_TAPNETIF_H
#define LWIPLINUX_TAPNETIF_H

#include "linkdev.h"

namespace tapnetif {

// Starts lwIP (its tcpip thread), adds the interface on `link` with its static
// addresses, valid at once, and an MTU of `mtu` for both IP versions, and
// starts the thread that feeds it the frames that arrive. False when lwIP
// cannot add the interface.
bool start(const linkdev::Device &link, int mtu);

}  // namespace tapnetif

#endif  // LWIPLINUX_TAPNETIF_H
