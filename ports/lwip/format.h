// A small printf for the lwIP port: the board has no C library formatter, and
// Linux gets the same one so that both print alike.
#ifndef LWIPPORT_FORMAT_H
#define LWIPPORT_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace lwipport {

// Formats into out (size bytes, always terminated when size > 0) what vsnprintf
// would for %s, %c, %d, %i, %u, %x and %% with an optional l or z length and a
// field width; other conversions are copied as they stand. Returns the length
// written, without the terminator.
int formatText(char *out, size_t size, const char *format, va_list args);
int formatText(char *out, size_t size, const char *format, ...);

}  // namespace lwipport

#endif  // LWIPPORT_FORMAT_H
