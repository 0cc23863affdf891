// What the kernel suite needs from the board it runs on, here the emulated
// Cortex-M4: a device interrupt that software can raise (the LAN9118's line,
// pended in the NVIC), and whether tasks run on their stacks from the arena.
#ifndef BOARD_KERNEL_TEST_ARCH_H
#define BOARD_KERNEL_TEST_ARCH_H

#include "board/cortexm.h"

extern "C" void lan9118_handler(void);

namespace test_arch {

// Tasks run on their arena stacks, so the stack report's peaks are real.
constexpr bool kStacksFromArena = true;

constexpr unsigned kTestIrq = 13;
constexpr uint32_t kNvicIspr = 0xE000E200;

// Pends lan9118_handler's interrupt; it runs within a few instructions.
inline void raise_interrupt() {
  cortexm::irq_enable(kTestIrq, cortexm::kPriorityDevice);
  cortexm::reg(kNvicIspr) = 1u << kTestIrq;
  __asm volatile("dsb\n isb" ::: "memory");
}

inline void clear_interrupt() { cortexm::reg(cortexm::kNvicIcer) = 1u << kTestIrq; }

}  // namespace test_arch

#endif  // BOARD_KERNEL_TEST_ARCH_H
