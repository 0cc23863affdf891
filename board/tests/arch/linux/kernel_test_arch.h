// What the kernel suite needs from the board it runs on, here the kernel's
// Linux layer: a device interrupt that software can raise (k_interrupt runs
// lan9118_handler as one), and whether tasks run on their stacks from the arena.
#ifndef BOARD_KERNEL_TEST_ARCH_H
#define BOARD_KERNEL_TEST_ARCH_H

#include "board/interrupt.h"

extern "C" void lan9118_handler(void);

namespace test_arch {

// Tasks run on their threads' stacks: the arena's stay as painted, and the
// stack report's peaks say nothing.
constexpr bool kStacksFromArena = false;

inline void raise_interrupt() { k_interrupt(lan9118_handler); }

inline void clear_interrupt() {}

}  // namespace test_arch

#endif  // BOARD_KERNEL_TEST_ARCH_H
