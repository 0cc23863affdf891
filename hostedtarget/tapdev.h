// The Linux side of lwiptarget's link: a TAP device in this network namespace,
// spoken in plain values, so lwIP's headers and Linux's never meet in one file.
#ifndef HOSTEDTARGET_TAPDEV_H
#define HOSTEDTARGET_TAPDEV_H

#include <cstddef>

namespace tapdev {

// The largest frame the link carries: 1500 bytes of MTU and the Ethernet header.
constexpr size_t kMaxFrame = 1514;

// Creates TAP device `name`, gives its Linux side 10.0.0.1/24 and fd00::1/64
// (usable at once, no duplicate detection) and sets it up. Returns its
// descriptor, or -1 with the reason written into why (whyLen bytes). The device
// goes when the process does.
int open(const char *name, char *why, size_t whyLen);

// Reads one frame, waiting for it; returns its length, or -1 when the device
// fails.
long readFrame(int fd, void *buf, size_t len);

// Writes one frame; false when the device refuses it.
bool writeFrame(int fd, const void *buf, size_t len);

}  // namespace tapdev

#endif  // HOSTEDTARGET_TAPDEV_H
