// counters_summary and counters_details: see app.h.
#include "app.h"
#include "arch/sys_arch.h"
#include "board/debug.h"
#include "board/kernel.h"
#include "board/lan9118.h"
#include "format.h"
#include "lwip/memp.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "port/control.h"

namespace {

// lwIP's pool names, in the order of its memp_t.
const char *const kPoolNames[] = {
#define LWIP_MEMPOOL(name, num, size, desc) #name,
#include "lwip/priv/memp_std.h"
};

// A copy of lwIP's counters taken under the core lock, so that one report is
// self-consistent, and of the stack use of every task.
struct Counters {
  // A whole copy of lwip_stats, taken in counters_details under the core lock.
  struct stats_ lwip;
  // The pool counters themselves, read through lwip_stats.memp's pointers, since copying
  // lwip_stats copies only those pointers.
  struct stats_mem pools[MEMP_MAX];
  // Filled by k_stack_report in both reports; only K_MAX_TASKS entries fit, so both loops check
  // the returned count against it too.
  KStackUse stacks[K_MAX_TASKS];
};
Counters counters;

}  // namespace

void counters_summary() {
  char line[512];
  // formatCounters gives the length it wrote, and the stack entries are appended from there.
  int n = static_cast<int>(port::formatCounters("kitboard", port::counters(), line, sizeof line));
  unsigned tasks = k_stack_report(counters.stacks, K_MAX_TASKS);
  // Longer than a debug line may be: written as it is, with its line end.
  for (unsigned i = 0; i < tasks && i < K_MAX_TASKS; ++i)
    n += kit_format_cut(line + n, sizeof line - 1 - static_cast<unsigned>(n), ", stack %s %lu",
                        counters.stacks[i].name,
                        static_cast<unsigned long>(counters.stacks[i].peak));
  // Each appended entry was offered one byte less than the room left, which keeps this last byte
  // for the line end; e.g. with n at 500 of 512, the next entry may take at most 11 bytes. No
  // terminating zero is written, as debug_write takes the length.
  line[n++] = '\n';
  debug_write(line, static_cast<unsigned>(n));
}

void counters_details() {
  // Only the copies are made under the core lock; the lines below print from the copy, so lwIP is
  // not held while they are written.
  LOCK_TCPIP_CORE();
  counters.lwip = lwip_stats;
  for (unsigned i = 0; i < MEMP_MAX; ++i) counters.pools[i] = *lwip_stats.memp[i];
  UNLOCK_TCPIP_CORE();
  Lan9118Counters lan;
  // The driver's counters are read outside the core lock and are not part of that snapshot.
  lan9118_counters(&lan);
  const struct stats_proto &link = counters.lwip.link;
  debug_printf("counters: link recv %lu xmit %lu drop %lu memerr %lu err %lu",
               static_cast<unsigned long>(link.recv), static_cast<unsigned long>(link.xmit),
               static_cast<unsigned long>(link.drop), static_cast<unsigned long>(link.memerr),
               static_cast<unsigned long>(link.err));
  debug_printf(
      "counters: lan9118 irq %lu chip_dropped %lu bad %lu no_pbuf %lu refused %lu tx_no_room %lu "
      "tx_errors %lu link %s",
      static_cast<unsigned long>(lan.interrupts), static_cast<unsigned long>(lan.chip_dropped),
      static_cast<unsigned long>(lan.rx_bad), static_cast<unsigned long>(lan.rx_no_pbuf),
      static_cast<unsigned long>(lan.rx_refused), static_cast<unsigned long>(lan.tx_no_room),
      static_cast<unsigned long>(lan.tx_errors), lan.link_up ? "up" : "down");
  const struct stats_mem &heap = counters.lwip.mem;
  debug_printf("counters: mem used %u max %u err %u of %u", static_cast<unsigned>(heap.used),
               static_cast<unsigned>(heap.max), static_cast<unsigned>(heap.err),
               static_cast<unsigned>(heap.avail));
  for (unsigned i = 0; i < MEMP_MAX; ++i) {
    const struct stats_mem &pool = counters.pools[i];
    // kPoolNames follows memp_t's order, so index i names pool i.
    debug_printf("counters: pool %s used %u max %u err %u of %u", kPoolNames[i],
                 static_cast<unsigned>(pool.used), static_cast<unsigned>(pool.max),
                 static_cast<unsigned>(pool.err), static_cast<unsigned>(pool.avail));
  }
  unsigned used, peak, total;
  sys_arch_mbox_usage(&used, &peak, &total);
  debug_printf("counters: mailboxes used %u max %u of %u", used, peak, total);
  unsigned tasks = k_stack_report(counters.stacks, K_MAX_TASKS);
  for (unsigned i = 0; i < tasks && i < K_MAX_TASKS; ++i) {
    debug_printf("counters: stack %s peak %lu of %lu", counters.stacks[i].name,
                 static_cast<unsigned long>(counters.stacks[i].peak),
                 static_cast<unsigned long>(counters.stacks[i].size));
  }
  // A closing line marks where the multi-line report ends.
  debug_printf("counters: end");
}
