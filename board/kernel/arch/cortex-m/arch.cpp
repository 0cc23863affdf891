// The kernel's Cortex-M layer (see arch.h): a task's first frame, SysTick at
// 1 kHz, PendSV for the switch, PRIMASK for critical sections and WFI for the
// idle task. The switch itself is in switch.cpp.
#include "arch.h"
#include "board/cortexm.h"

extern "C" uint32_t __task_stacks_start[], __task_stacks_end[];

namespace kernel::arch {

namespace {

constexpr uint32_t kCpuClockHz = 25000000;  // the MPS2 board's processor clock
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kXpsrThumb = 1u << 24;  // EPSR.T: Thumb state, required on M-profile
constexpr unsigned kBootFrameWords = 16;

// The first switch saves r4-r11 of "no task" to the process stack: this is
// the scratch frame it writes to.
struct Boot {
  uint32_t frame[kBootFrameWords];
};
Boot boot;

}  // namespace

void init_task(Task *task, KTaskEntry entry, void *arg) {
  uint32_t *frame = task->stack + task->stack_words - kInitialFrameWords;
  for (unsigned i = 0; i < 8; ++i) frame[i] = 0;               // r4-r11
  frame[8] = reinterpret_cast<uint32_t>(arg);                  // r0: the entry's argument
  frame[9] = frame[10] = frame[11] = frame[12] = 0;            // r1-r3, r12
  frame[13] = reinterpret_cast<uint32_t>(&kernel::task_exit);  // lr: where entry returns to
  frame[14] = reinterpret_cast<uint32_t>(entry) & ~1u;  // pc: an exception return wants bit 0 clear
  frame[15] = kXpsrThumb;
  task->context.sp = frame;
}

// Pends PendSV; the switch happens as soon as no interrupt or mask holds it off.
void request_switch() { cortexm::reg(cortexm::kScbIcsr) = cortexm::kIcsrPendSvSet; }

void start() {
  using namespace cortexm;
  reg(kScbShpr3) =
      (static_cast<uint32_t>(kPriorityTick) << 24) | (static_cast<uint32_t>(kPrioritySwitch) << 16);
  reg(kSysTickRvr) = kCpuClockHz / kTickHz - 1;
  reg(kSysTickCvr) = 0;
  reg(kSysTickCsr) = kSysTickEnable | kSysTickInterrupt | kSysTickCpuClock;
  // Every task then runs on its own process stack; the caller's stack becomes
  // the handlers' main stack.
  __asm volatile("msr psp, %0" : : "r"(boot.frame + kBootFrameWords) : "memory");
  request_switch();
  __asm volatile("cpsie i" ::: "memory");
  for (;;) {
  }
}

// Sleeps the core until the next interrupt.
void idle_wait() { __asm volatile("wfi"); }

// The memory map's .task_stacks section (board.ld), as large as the image's
// link asked for.
uint32_t *arena() { return __task_stacks_start; }

uint32_t arena_words() { return static_cast<uint32_t>(__task_stacks_end - __task_stacks_start); }

}  // namespace kernel::arch

extern "C" {

uint32_t k_critical_enter(void) { return cortexm::irq_save(); }

void k_critical_leave(uint32_t saved) { cortexm::irq_restore(saved); }

int k_in_handler(void) { return cortexm::exception_number() != 0; }

void systick_handler(void) { kernel::tick(); }

}  // extern "C"
