// lwIP's side of lwiptarget's link: the stack's network interface on a TAP
// device, at 10.0.0.2/24 and fd00::2/64. Plain values only: the caller sees
// neither lwIP's headers nor Linux's.
#ifndef HOSTEDTARGET_TAPNETIF_H
#define HOSTEDTARGET_TAPNETIF_H

namespace tapnetif {

// Starts lwIP (its tcpip thread), adds the interface on TAP descriptor fd with
// its static addresses, valid at once, and starts the thread that feeds it the
// frames that arrive. False when lwIP cannot add the interface.
bool start(int fd);

}  // namespace tapnetif

#endif  // HOSTEDTARGET_TAPNETIF_H
