// Start-up of the MPS2 AN386 board: the vector table, the reset handler and
// the fault handlers.
#include <stdint.h>

#include "board/cortexm.h"
#include "board/fatal.h"
#include "board/kernel.h"
#include "board/stop.h"
#include "board/uart.h"

extern "C" {
// From board.ld.
extern uint32_t __main_stack_top[];
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

int main();
void reset_handler();
void fault_handler();
void unexpected_handler();
// The device handlers an image may leave out: they fall back to unexpected_handler.
void uart0_rx_handler() __attribute__((weak, alias("unexpected_handler")));
void lan9118_handler() __attribute__((weak, alias("unexpected_handler")));
}

namespace {

using Handler = void (*)();

// The ARMv7-M vector table: the initial main stack pointer, then the system
// exceptions 1-15, then the board's external interrupts (UART0 RX is 0, the
// LAN9118 is 13; the rest of the first 32 are caught as unexpected).
constexpr unsigned kExternalInterrupts = 32;
struct VectorTable {
  const void *initial_sp;
  Handler system[15];
  Handler external[kExternalInterrupts];
};

constexpr VectorTable make_table() {
  VectorTable t{__main_stack_top, {}, {}};
  t.system[0] = reset_handler;       // 1 Reset
  t.system[1] = unexpected_handler;  // 2 NMI
  t.system[2] = fault_handler;       // 3 HardFault
  t.system[3] = fault_handler;       // 4 MemManage
  t.system[4] = fault_handler;       // 5 BusFault
  t.system[5] = fault_handler;       // 6 UsageFault
  for (unsigned i = 6; i < 15; ++i)
    t.system[i] = unexpected_handler;  // 7-10 reserved, 11 SVCall, 12 DebugMon
  t.system[13] = pendsv_handler;       // 14 PendSV
  t.system[14] = systick_handler;      // 15 SysTick
  for (unsigned i = 0; i < kExternalInterrupts; ++i) t.external[i] = unexpected_handler;
  t.external[0] = uart0_rx_handler;
  t.external[13] = lan9118_handler;
  return t;
}

__attribute__((section(".vectors"), used)) constinit const VectorTable vector_table = make_table();

const char *const kFaultNames[] = {"",          "",         "NMI",       "HardFault",
                                   "MemManage", "BusFault", "UsageFault"};

}  // namespace

extern "C" {

// Reset: fill .data from its load image, clear .bss, give the faults their own
// handlers (else they all escalate to HardFault), trap integer division by
// zero, run static constructors, then main.
void reset_handler() {
  for (uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) *dst++ = *src++;
  for (uint32_t *dst = __bss_start; dst < __bss_end;) *dst++ = 0;
  using namespace cortexm;
  reg(kScbShcsr) = reg(kScbShcsr) | kShcsrFaultsEnable;
  reg(kScbCcr) = reg(kScbCcr) | kCcrDiv0Trap | kCcrStackAlign;
  uart_init();
  for (void (**ctor)() = __init_array_start; ctor < __init_array_end; ++ctor) (*ctor)();
  main();
  board_stop(0);
}

// Prints one line for a fault and stops: which fault, the stacked pc and lr,
// the fault status registers and the task that was running (or the handler).
void fault_report(const uint32_t *frame, uint32_t exc_return) {
  using namespace cortexm;
  uint32_t exception = exception_number();
  bool in_handler = (exc_return & 4u) == 0;  // EXC_RETURN bit 2: 0 main stack, 1 process stack
  board_fatal(
      2,
      "fault: %s pc 0x%08lx lr 0x%08lx cfsr 0x%08lx hfsr 0x%08lx bfar 0x%08lx mmfar 0x%08lx "
      "%s %s\n",
      exception < 7 ? kFaultNames[exception] : "?", static_cast<unsigned long>(frame[6]),
      static_cast<unsigned long>(frame[5]), static_cast<unsigned long>(reg(kScbCfsr)),
      static_cast<unsigned long>(reg(kScbHfsr)), static_cast<unsigned long>(reg(kScbBfar)),
      static_cast<unsigned long>(reg(kScbMmfar)), in_handler ? "in a handler during task" : "task",
      k_task_name(k_task_self()));
}

// The faults enter here with lr = EXC_RETURN, which says on which stack the
// exception frame was pushed.
__attribute__((naked)) void fault_handler() {
  __asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "mov r1, lr\n"
      "b fault_report\n");
}

void unexpected_handler() {
  board_fatal(2, "unexpected exception %lu\n",
              static_cast<unsigned long>(cortexm::exception_number()));
}

}  // extern "C"
