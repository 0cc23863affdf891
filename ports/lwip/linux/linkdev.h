// The Linux side of lwiptarget's link, spoken in plain values, so lwIP's headers
// and Linux's never meet in one file: a TAP device of this network namespace
// (tapdev.cpp), or a port of a VDE switch, a wire of the lab (vdedev.cpp).
#ifndef LWIPLINUX_LINKDEV_H
#define LWIPLINUX_LINKDEV_H

#include <cstddef>

namespace linkdev {

// The largest frame the link carries: 1500 bytes of MTU and the Ethernet header.
constexpr size_t kMaxFrame = 1514;

// An open link: its two operations on its own state.
struct Device {
  // Reads one frame, waiting for it; returns its length, or -1 when the link
  // fails.
  long (*read)(void *self, void *buf, size_t len);
  // Writes one frame; false when the link refuses it.
  bool (*write)(void *self, const void *buf, size_t len);
  void *self;
};

// Creates TAP device `name`, gives its Linux side 10.0.0.1/24 and fd00::1/64
// (usable at once, no duplicate detection) and an MTU of `mtu`, and sets it up.
// False, with the reason written into why (whyLen bytes), when it cannot. The
// device goes when the process does.
bool openTap(const char *name, int mtu, Device *dev, char *why, size_t whyLen);

// Plugs into the VDE switch whose control socket is `path`. False, with the
// reason in why, when it cannot.
bool openVde(const char *path, Device *dev, char *why, size_t whyLen);

}  // namespace linkdev

#endif  // LWIPLINUX_LINKDEV_H
