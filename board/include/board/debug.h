// Debug lines on the UART, whole lines at a time even when several tasks print.
#ifndef BOARD_DEBUG_H
#define BOARD_DEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

// Longest line debug_printf writes; the rest of a longer one is cut.
#define DEBUG_LINE_MAX 160

// Formats (format/format.h) and writes one line; a newline is added when the
// text has none at its end. Tasks take turns through a kernel mutex; handlers
// and start-up code write straight through.
void debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes len bytes as they are, under the same turn-taking.
void debug_write(const char *text, unsigned len);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_DEBUG_H
