// The board's last words: one line on the UART, then the stop. The kernel and
// the start-up code's fault handlers both end this way; it takes no lock and
// needs no kernel, so it works from any handler and before the kernel starts.
#ifndef BOARD_FATAL_H
#define BOARD_FATAL_H

#ifdef __cplusplus
extern "C" {
#endif

// Longest line board_fatal writes; the rest of a longer one is cut.
#define FATAL_LINE_MAX 199

// Formats one line (format/format.h), writes it as it is and stops the
// board with status (board/stop.h).
__attribute__((noreturn, format(printf, 2, 3))) void board_fatal(int status, const char *format,
                                                                 ...);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_FATAL_H
