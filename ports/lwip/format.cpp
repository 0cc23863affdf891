// A small printf for the lwIP port; see format.h.
#include "format.h"

#include <cstdint>

namespace lwipport {
namespace {

struct Out {
  char *p;
  size_t size;
  size_t len;
  // Counts every character but stores one only while a byte is still left for the terminator, so
  // len ends as the full untruncated length.
  void put(char c) {
    if (len + 1 < size) p[len] = c;
    ++len;
  }
};

void putNumber(Out *out, uint64_t v, bool negative, unsigned base, int width) {
  char digits[24];
  int n = 0;
  // Digits come out least significant first and are emitted reversed. 24 bytes hold the 20 decimal
  // digits of a uint64_t plus the sign. For example, -42 with width 5 stores "24-" and prints "
  // -42".
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  if (negative) digits[n++] = '-';
  for (int pad = width - n; pad > 0; --pad) out->put(' ');
  while (n > 0) out->put(digits[--n]);
}

}  // namespace

int formatText(char *out, size_t size, const char *format, va_list args) {
  Out o{out, size, 0};
  for (const char *f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    const char *start = f++;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    bool wide = false;
    // Any run of l and z reads the argument as long.
    while (*f == 'l' || *f == 'z') {
      wide = true;
      ++f;
    }
    switch (*f) {
      case '%': o.put('%'); break;
      case 'c': o.put(static_cast<char>(va_arg(args, int))); break;
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s == nullptr) s = "(null)";
        for (; *s != '\0'; ++s) o.put(*s);
        break;
      }
      case 'd':
      case 'i': {
        int64_t v = wide ? va_arg(args, long) : va_arg(args, int);
        // The negation is done in unsigned arithmetic, so the most negative value does not
        // overflow.
        putNumber(&o, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0, 10,
                  width);
        break;
      }
      case 'u':
      case 'x': {
        uint64_t v = wide ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        putNumber(&o, v, false, *f == 'u' ? 10 : 16, width);
        break;
      }
      default:
        // Not understood: copied as it stands, so the line shows what was meant.
        for (const char *c = start; c <= f && *c != '\0'; ++c) o.put(*c);
        // When the format ends right after '%' or its width, f is stepped back so the loop's ++f
        // lands on the terminator and stops.
        if (*f == '\0') --f;
        break;
    }
  }
  if (size > 0) out[o.len < size ? o.len : size - 1] = '\0';
  // Returns the stored length, not vsnprintf's full length: with size 4 and 6 characters
  // formatted, out[3] is the terminator and 3 is returned.
  return static_cast<int>(o.len < size ? o.len : (size > 0 ? size - 1 : 0));
}

int formatText(char *out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = formatText(out, size, format, args);
  va_end(args);
  return n;
}

}  // namespace lwipport
