// The Cortex-M4 system registers the board code touches, with the bits it uses.
// Addresses and bit positions are those of the ARMv7-M architecture (System
// Control Space at 0xE000E000).
#ifndef BOARD_CORTEXM_H
#define BOARD_CORTEXM_H

#include <stdint.h>

#ifdef __cplusplus
namespace cortexm {

inline volatile uint32_t &reg(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t *>(address);
}
inline volatile uint8_t &reg8(uint32_t address) {
  return *reinterpret_cast<volatile uint8_t *>(address);
}

// SysTick: counts the processor clock down from RVR to 0, then raises its exception.
constexpr uint32_t kSysTickCsr = 0xE000E010;  // CSR: ENABLE bit 0, TICKINT bit 1, CLKSOURCE bit 2
constexpr uint32_t kSysTickRvr = 0xE000E014;  // reload value (24 bits)
constexpr uint32_t kSysTickCvr = 0xE000E018;  // current value; any write clears it
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickCpuClock = 1u << 2;

// System Control Block.
constexpr uint32_t kScbIcsr = 0xE000ED04;   // ICSR: PENDSVSET bit 28
constexpr uint32_t kScbCcr = 0xE000ED14;    // CCR: DIV_0_TRP bit 4, STKALIGN bit 9
constexpr uint32_t kScbShpr2 = 0xE000ED1C;  // SHPR2: SVCall priority in bits 31:24
constexpr uint32_t kScbShpr3 = 0xE000ED20;  // SHPR3: PendSV bits 23:16, SysTick bits 31:24
constexpr uint32_t kScbShcsr = 0xE000ED24;  // SHCSR: MEMFAULTENA 16, BUSFAULTENA 17, USGFAULTENA 18
constexpr uint32_t kScbCfsr = 0xE000ED28;   // CFSR: MMFSR 7:0, BFSR 15:8, UFSR 31:16
constexpr uint32_t kScbHfsr = 0xE000ED2C;   // HFSR: FORCED bit 30
constexpr uint32_t kScbMmfar = 0xE000ED34;  // address of a MemManage fault, if MMARVALID
constexpr uint32_t kScbBfar = 0xE000ED38;   // address of a precise BusFault, if BFARVALID
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kCcrDiv0Trap = 1u << 4;
constexpr uint32_t kCcrStackAlign = 1u << 9;
constexpr uint32_t kShcsrFaultsEnable = (1u << 16) | (1u << 17) | (1u << 18);

// NVIC: one enable bit per external interrupt, eight priority bits each.
constexpr uint32_t kNvicIser = 0xE000E100;  // ISER0: set-enable for interrupts 0..31
constexpr uint32_t kNvicIcer = 0xE000E180;  // ICER0: clear-enable for interrupts 0..31
constexpr uint32_t kNvicIpr = 0xE000E400;   // IPR: one byte per interrupt

// Exception priorities, high bits first (the M4 implements at least the top three).
// Device interrupts preempt the tick, the tick preempts the context switch.
constexpr uint8_t kPriorityDevice = 0x80;
constexpr uint8_t kPriorityTick = 0xC0;
constexpr uint8_t kPrioritySwitch = 0xFF;

inline void irq_enable(unsigned irq, uint8_t priority) {
  reg8(kNvicIpr + irq) = priority;
  reg(kNvicIser) = 1u << irq;
}

// PRIMASK masks every configurable exception; the returned value restores the
// previous state, so critical sections nest and work in handlers too.
inline uint32_t irq_save() {
  uint32_t primask;
  __asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask) : : "memory");
  return primask;
}
inline void irq_restore(uint32_t primask) {
  __asm volatile("msr primask, %0" : : "r"(primask) : "memory");
}

// IPSR holds the number of the exception being handled, 0 in thread mode.
inline uint32_t exception_number() {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr;
}

}  // namespace cortexm
#endif  // __cplusplus
#endif  // BOARD_CORTEXM_H
