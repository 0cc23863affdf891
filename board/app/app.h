// The parts of the bring-up image kitboard.elf that main strings together.
#ifndef BOARD_APP_H
#define BOARD_APP_H

// Starts lwIP's tcpip thread and brings up the LAN9118 interface with
// 10.0.0.2/24 and fd00::2/64 (valid at once). Prints one line either way;
// returns false when the interface could not be added.
bool net_up();

// The counters task: prints lwIP's and the driver's counters, the pools and
// every task's stack peak each time a 'c' arrives on the UART.
void counters_start();

// The application: UDP and TCP echo (RFC 862) on port 7, IPv4 and IPv6.
void echo_start();

#endif  // BOARD_APP_H
