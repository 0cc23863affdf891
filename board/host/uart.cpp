// The board's UART on a PC, for the kernel's Linux layer: its transmit side
// only (what the fatal and debug lines use), to standard output as it comes.
#include <unistd.h>

#include "board/uart.h"

extern "C" void uart_write(const char *data, unsigned len) {
  while (len > 0) {
    ssize_t n = ::write(1, data, len);
    if (n <= 0) return;  // nowhere to write to: the line is lost, as on a board without a cable
    data += n;
    len -= static_cast<unsigned>(n);
  }
}
