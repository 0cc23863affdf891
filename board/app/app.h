// The parts of the firmware image kitboard.elf that main strings together.
#ifndef BOARD_APP_H
#define BOARD_APP_H

// Starts lwIP's tcpip thread and brings up the LAN9118 interface with
// 10.0.0.2/24 and fd00::2/64 (valid at once). Returns false, having printed
// why, when the interface could not be added.
bool net_up();

// The console on the UART: a task that serves what the host asks, one request
// at a time:
//   c        one line, as lwiptarget prints on SIGUSR1, with every task's stack
//            peak added: kitboard: pbufs in use N, ..., stack reflector N, ...
//   d        the details: link and driver counters, every pool, the mailboxes
//            and each task's stack peak against its size
//   mN<LF>   the interface's MTU becomes N (576 to 1500), for both IP versions
void console_start();

// The two reports of the console, printed by the calling task.
void counters_summary();
void counters_details();

// Sets the interface's MTU for both IP versions; false for one outside 576 to
// 1500, which changes nothing.
bool net_set_mtu(unsigned mtu);

// Starts reflector, v6reflector, datasource and datasink on the lwIP port, each
// with the stack of the kit's task table (app/kittasks.cpp); false (with a line
// saying which) when one cannot be started.
bool tasks_start();

#endif  // BOARD_APP_H
