// A small formatter for debug lines, in place of the C library's printf: the
// board has none, and the lwIP port, the board's drivers and kernel and the
// tests use the same one, so that every target prints alike. Target-clean: no
// heap, no C library beyond what the compiler itself needs.
#ifndef KIT_FORMAT_H
#define KIT_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Formats like vsnprintf for the conversions %d %i %u %x %X %p %s %c %%, with
// the flags '-' and '0', a width, a precision for %s (.N or .*), and the
// length modifiers l, ll, z (an unknown conversion is copied as it stands). Writes at most size - 1
// characters and a terminating zero into out (nothing if size is 0); returns
// how many characters the whole text has, which is >= size when cut.
int kit_vformat(char *out, size_t size, const char *format, va_list args);
int kit_format(char *out, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The same, for a line about to be written out: returns how many characters
// are in out, the whole text or the size - 1 that fitted (0 when size is 0).
unsigned kit_vformat_cut(char *out, size_t size, const char *format, va_list args);
unsigned kit_format_cut(char *out, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif  // KIT_FORMAT_H
