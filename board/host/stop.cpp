// How the board ends on a PC, for the kernel's Linux layer: the process exits
// with the status, as a test image asks the emulator to.
#include <stdlib.h>

#include "board/stop.h"

extern "C" void board_stop(int status) { exit(status); }
