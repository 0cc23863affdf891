// kit_vformat and its kin: see format.h.
#include "format.h"

#include <stdint.h>

namespace {

// Appends to a bounded buffer and counts what did not fit.
struct Sink {
  char *out;
  size_t size;
  size_t length;

  void put(char c) {
    // One byte is always kept for the terminating zero, but length counts every character, so the
    // caller learns the full size: with size 4, "abcdef" stores "abc" and length reaches 6.
    if (length + 1 < size) out[length] = c;
    ++length;
  }
  void repeat(char c, int n) {
    for (; n > 0; --n) put(c);
  }
};

struct Field {
  bool left = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // for %s: at most this many characters
};

void put_field(Sink &sink, const Field &field, const char *text, int len, bool negative) {
  // The sign takes one column of the width, and a negative pad makes repeat do nothing. For %05d
  // of -42: pad = 5 - 2 - 1 = 2, giving "-0042".
  int pad = field.width - len - (negative ? 1 : 0);
  // Spaces go before the sign and zeros after it; a '-' flag overrides '0' and pads on the right
  // instead.
  if (!field.left && !field.zero) sink.repeat(' ', pad);
  if (negative) sink.put('-');
  if (!field.left && field.zero) sink.repeat('0', pad);
  for (int i = 0; i < len; ++i) sink.put(text[i]);
  if (field.left) sink.repeat(' ', pad);
}

void put_number(Sink &sink, const Field &field, unsigned long long value, unsigned base, bool upper,
                bool negative) {
  // 24 places hold any 64-bit value: at most 20 decimal or 16 hex digits.
  char digits[24];
  int len = 0;
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A do-while so that a value of 0 still yields the digit "0".
  do {
    // Digits are filled from the end of the array backwards, so the finished text starts at digits
    // + sizeof digits - len.
    digits[sizeof digits - 1 - len++] = set[value % base];
    value /= base;
  } while (value != 0);
  put_field(sink, field, digits + sizeof digits - len, len, negative);
}

}  // namespace

extern "C" int kit_vformat(char *out, size_t size, const char *format, va_list args) {
  Sink sink{out, size, 0};
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      sink.put(*p);
      continue;
    }
    const char *start = p++;
    Field field;
    for (;; ++p) {
      if (*p == '-')
        field.left = true;
      else if (*p == '0')
        field.zero = true;
      else
        break;
    }
    while (*p >= '0' && *p <= '9') field.width = field.width * 10 + (*p++ - '0');
    if (*p == '.') {
      ++p;
      // A bare "." means precision 0, so "%.s" prints no characters.
      field.precision = 0;
      if (*p == '*') {
        // The precision argument is read before the value it applies to; a negative one sets no
        // limit, since the %s loop only stops early when precision >= 0.
        field.precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') field.precision = field.precision * 10 + (*p++ - '0');
      }
    }
    int longs = 0;
    bool size_t_arg = false;
    for (;; ++p) {
      if (*p == 'l')
        ++longs;
      else if (*p == 'z')
        size_t_arg = true;
      else
        break;
    }
    // A z modifier takes precedence over any count of l; two or more l read a long long.
    auto unsigned_arg = [&]() -> unsigned long long {
      if (size_t_arg) return va_arg(args, size_t);
      if (longs >= 2) return va_arg(args, unsigned long long);
      if (longs == 1) return va_arg(args, unsigned long);
      return va_arg(args, unsigned);
    };
    switch (*p) {
      case 'd':
      case 'i': {
        long long v;
        if (size_t_arg)
          v = static_cast<long long>(va_arg(args, size_t));
        else if (longs >= 2)
          v = va_arg(args, long long);
        else if (longs == 1)
          v = va_arg(args, long);
        else
          v = va_arg(args, int);
        // Negating in unsigned arithmetic gives the right magnitude even for the most negative
        // long long.
        unsigned long long magnitude =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        put_number(sink, field, magnitude, 10, false, v < 0);
        break;
      }
      case 'u': put_number(sink, field, unsigned_arg(), 10, false, false); break;
      case 'x': put_number(sink, field, unsigned_arg(), 16, false, false); break;
      case 'X': put_number(sink, field, unsigned_arg(), 16, true, false); break;
      case 'p': {
        sink.put('0');
        sink.put('x');
        // %p ignores the written flags and width: always "0x" then at least 8 lowercase hex
        // digits.
        Field hex;
        hex.zero = true;
        hex.width = 8;
        put_number(sink, hex, reinterpret_cast<uintptr_t>(va_arg(args, void *)), 16, false, false);
        break;
      }
      case 's': {
        const char *s = va_arg(args, const char *);
        if (!s) s = "(null)";
        int len = 0;
        while (s[len] && (field.precision < 0 || len < field.precision)) ++len;
        Field text = field;
        // Strings are padded with spaces even when the '0' flag was given.
        text.zero = false;
        put_field(sink, text, s, len, false);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        put_field(sink, field, &c, 1, false);
        break;
      }
      case '%': sink.put('%'); break;
      default:
        // Unknown or cut short: show it as written.
        for (const char *q = start; q <= p && *q; ++q) sink.put(*q);
        // When the format ended inside the conversion, p steps back so the outer loop's ++p lands
        // on the terminator instead of past it.
        if (!*p) --p;
        break;
    }
  }
  // The zero goes right after the text, or at size - 1 when the text was cut.
  if (size > 0) out[sink.length < size ? sink.length : size - 1] = '\0';
  return static_cast<int>(sink.length);
}

extern "C" int kit_format(char *out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = kit_vformat(out, size, format, args);
  va_end(args);
  return n;
}

extern "C" unsigned kit_vformat_cut(char *out, size_t size, const char *format, va_list args) {
  // With size 0 nothing is formatted and no argument is read.
  if (size == 0) return 0;
  int n = kit_vformat(out, size, format, args);
  if (n < 0) n = 0;
  // With size 4 and a 6-character text, 3 is returned.
  return static_cast<size_t>(n) < size ? static_cast<unsigned>(n) : static_cast<unsigned>(size - 1);
}

extern "C" unsigned kit_format_cut(char *out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  unsigned n = kit_vformat_cut(out, size, format, args);
  va_end(args);
  return n;
}
