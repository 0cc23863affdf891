// UART0 of the board (CMSDK APB UART at 0x40004000): polled transmit for debug
// lines, receive of single bytes by interrupt (UART0 RX, interrupt 0).
#ifndef BOARD_UART_H
#define BOARD_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called in the receive interrupt with each byte that arrives. It must not
// block: hand the byte on (give a semaphore, post to a mailbox) and return.
typedef void (*UartReceiver)(uint8_t byte);

// Sets the baud divider and enables transmit; safe to call before anything else.
void uart_init(void);

// Writes len bytes, waiting for room in the transmit buffer before each one.
// Callable from tasks and handlers alike; it takes no lock, so callers that
// must not interleave lines serialise themselves (board/debug.h does).
void uart_write(const char *data, unsigned len);

// Delivers every received byte to receiver (null: drop them) and enables the
// receive interrupt.
void uart_set_receiver(UartReceiver receiver);

// The receive interrupt's handler, named in the vector table.
void uart0_rx_handler(void);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_UART_H
