// How the board ends: one routine, picked by the image at link time
// (startup/stop_halt.cpp for firmware, startup/stop_semihost.cpp for test images).
#ifndef BOARD_STOP_H
#define BOARD_STOP_H

#ifdef __cplusplus
extern "C" {
#endif

// Stops everything with interrupts masked. Firmware waits there for a debugger
// or a reset; a test image asks the emulator to exit with the given status.
__attribute__((noreturn)) void board_stop(int status);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_STOP_H
