// The parts of the firmware image kitboard.elf that main strings together.
#ifndef BOARD_APP_H
#define BOARD_APP_H

// Starts lwIP's tcpip thread and brings up the LAN9118 interface with
// 10.0.0.2/24 and fd00::2/64 (valid at once). Returns false, having printed
// why, when the interface could not be added.
bool net_up();

// The counters task. Each 'c' that arrives on the UART prints one line, as
// lwiptarget prints on SIGUSR1, with every task's stack peak added:
//   kitboard: pbufs in use N, ..., bad buffer frees N, stack reflector N, ...
// Each 'd' prints the details: link and driver counters, every pool, the
// mailboxes and each task's stack peak against its size.
void counters_start();

// The stacks of the four tasks, in bytes: what the README recommends, from the
// peaks measured on this board.
constexpr int kReflectorStack = 2048;
constexpr int kV6ReflectorStack = 4096;
constexpr int kDataTaskStack = 2048;

// Starts reflector, v6reflector, datasource and datasink on the lwIP port;
// false (with a line saying which) when one cannot be started.
bool tasks_start();

#endif  // BOARD_APP_H
