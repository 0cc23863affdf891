// PendSV: the context switch. The exception entry has already pushed r0-r3,
// r12, lr, pc and xPSR on the outgoing task's process stack; this pushes the
// rest (r4-r11, callee-saved by the AAPCS, so the hardware leaves them), lets
// kernel_switch choose the next task, and restores that task the same way.
// The image is built without floating point, so no task has FPU state and
// every frame is the basic eight-word one.
#include "arch.h"

extern "C" {

// Called by pendsv_handler with interrupts masked: sp is where the outgoing
// task's registers now lie; returns where the incoming task's lie.
uint32_t *kernel_switch(uint32_t *sp) {
  kernel::Task *out = kernel::state.current;
  if (out) {
    out->context.sp = sp;
    if (sp < out->stack + kernel::kGuardWords) kernel::stack_overflow(out);
  }
  return kernel::switch_next()->context.sp;
}

__attribute__((naked)) void pendsv_handler(void) {
  __asm volatile(
      "cpsid i\n"  // the task table is shared with the handlers
      "mrs r0, psp\n"
      "stmdb r0!, {r4-r11}\n"
      "bl kernel_switch\n"  // r0: the outgoing task's sp in, the incoming one's out
      "ldmia r0!, {r4-r11}\n"
      "msr psp, r0\n"
      "mvn lr, #2\n"  // EXC_RETURN 0xFFFFFFFD: thread mode, process stack, basic frame
      "cpsie i\n"     // PendSV never preempts a masked section, so unmasking restores
      "bx lr\n");
}

}  // extern "C"
