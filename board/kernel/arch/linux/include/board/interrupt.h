// Interrupts on the kernel's Linux layer: a device handler of the board, run
// by a PC program that stands in for the device.
#ifndef BOARD_INTERRUPT_H
#define BOARD_INTERRUPT_H

#ifdef __cplusplus
extern "C" {
#endif

// Runs handler as the processor runs an interrupt that just arrived: now, as a
// handler (k_in_handler), with the tick held off, and followed by the switch
// the handler asked for when the caller is a task. The caller must not have
// interrupts masked: that stops the program as a kernel error.
void k_interrupt(void (*handler)(void));

#ifdef __cplusplus
}
#endif

#endif  // BOARD_INTERRUPT_H
