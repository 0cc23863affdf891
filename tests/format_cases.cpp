// The formatter's cases: each formats into a buffer and compares the exact
// text and the returned length, grouped by defect class (conversions, padding,
// truncation). Target-clean, so the same cases run on the PC
// (format_test_main.cpp) and on the emulated board (board/tests).
#include "format_cases.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "format.h"

namespace {

// Counts and the output sink for one run. run_format_cases sets it before any case runs, so expect
// must not be called before that.
struct Tally {
  int passed;
  int failed;
  void (*print)(const char *line);
};
Tally tally;

// A case passes only when both the text and the returned length match. The report line is built
// with kit_format into 200 bytes, so a long got/want pair is cut in the report but not in the
// verdict.
void expect(const char *name, const char *got, int got_length, const char *want, int want_length) {
  char line[200];
  if (strcmp(got, want) == 0 && got_length == want_length) {
    ++tally.passed;
    kit_format(line, sizeof line, "ok %s", name);
  } else {
    ++tally.failed;
    kit_format(line, sizeof line, "FAIL %s: got \"%s\" (%d), want \"%s\" (%d)", name, got,
               got_length, want, want_length);
  }
  tally.print(line);
}

// The output buffer holds 64 bytes and want's length comes from strlen, so every case here must
// fit. A returned length that differs from the text's length means the text was cut or miscounted.
#define EXPECT(name, want, ...)                                 \
  do {                                                          \
    char out[64];                                               \
    int n = kit_format(out, sizeof out, __VA_ARGS__);           \
    expect(name, out, n, want, static_cast<int>(strlen(want))); \
  } while (0)

void conversions() {
  EXPECT("plain_text", "echo", "echo");
  EXPECT("signed", "-42 0 7", "%d %i %d", -42, 0, 7);
  EXPECT("int_min", "-2147483648", "%d", INT_MIN);
  EXPECT("unsigned_max", "4294967295", "%u", UINT_MAX);
  EXPECT("hex", "ff FF 0", "%x %X %x", 255u, 255u, 0u);
  EXPECT("long_long", "-9000000000 18446744073709551615", "%lld %llu", -9000000000LL, ~0ULL);
  EXPECT("size_t", "1536", "%zu", static_cast<size_t>(1536));
  EXPECT("long", "123456789", "%lu", 123456789UL);
  EXPECT("pointer", "0x40200000", "%p", reinterpret_cast<void *>(0x40200000));
  EXPECT("string_and_char", "task idle: c", "task %s: %c", "idle", 'c');
  const char *volatile none = nullptr;  // hidden from the compiler's format checks
  EXPECT("null_string", "(null)", "%s", none);
  EXPECT("percent", "100%", "100%%");
  // Malformed on purpose: the formatter must copy what it does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT("unknown_conversion_kept", "a %q b", "a %q b");
  EXPECT("trailing_percent_kept", "x%", "x%");
#pragma GCC diagnostic pop
}

void padding() {
  EXPECT("width_right", "   42", "%5d", 42);
  EXPECT("width_left", "42   |", "%-5d|", 42);
  EXPECT("zero_pad", "0x0000ff", "0x%06x", 255u);
  EXPECT("zero_pad_negative", "-0042", "%05d", -42);
  EXPECT("width_smaller_than_text", "123456", "%3d", 123456);
  EXPECT("string_width", "  ab|ab  |", "%4s|%-4s|", "ab", "ab");
  EXPECT("string_precision", "lan", "%.3s", "lan9118");
  EXPECT("string_star_precision", "lan9", "%.*s", 4, "lan9118");
  EXPECT("string_precision_past_end", "ab", "%.10s", "ab");
}

void truncation() {
  char small[6];
  // kit_format returns the length the whole text needs, not what fitted: "overflow" needs 8, and 6
  // bytes hold 5 characters plus the terminator.
  int n = kit_format(small, sizeof small, "%s", "overflow");
  expect("cut_to_size", small, n, "overf", 8);
  // Filling with 'x' first shows that a size of 1 still writes the terminator, leaving an empty
  // string, while the return is still the full 5.
  memset(small, 'x', sizeof small);
  n = kit_format(small, 1, "%d", 12345);
  expect("size_one_gives_empty", small, n, "", 5);
  char untouched[2] = {'u', '\0'};
  // With size 0 the buffer keeps its 'u', yet the needed length 3 is still returned.
  n = kit_format(untouched, 0, "abc");
  expect("size_zero_writes_nothing", untouched, n, "u", 3);
  char exact[4];
  // Three characters plus the terminator fill all 4 bytes, so nothing is cut.
  n = kit_format(exact, sizeof exact, "abc");
  expect("exact_fit", exact, n, "abc", 3);
}

void cut_lines() {
  char line[6];
  // kit_format_cut returns what it stored instead of what was needed: 5 for the same cut text, and
  // 0 when the size is 0.
  unsigned n = kit_format_cut(line, sizeof line, "%s", "overflow");
  expect("cut_length_is_what_fitted", line, static_cast<int>(n), "overf", 5);
  n = kit_format_cut(line, sizeof line, "%d", 42);
  expect("cut_length_of_short_text", line, static_cast<int>(n), "42", 2);
  char untouched[2] = {'u', '\0'};
  n = kit_format_cut(untouched, 0, "abc");
  expect("cut_size_zero_writes_nothing", untouched, static_cast<int>(n), "u", 0);
}

}  // namespace

// Resetting tally first lets this run more than once with fresh counts. The cases run in a fixed
// order, and the return is the failure count, 0 when all pass.
int run_format_cases(void (*print)(const char *line)) {
  tally = Tally{0, 0, print};
  conversions();
  padding();
  truncation();
  cut_lines();
  char line[64];
  kit_format(line, sizeof line, "%d passed, %d failed", tally.passed, tally.failed);
  print(line);
  return tally.failed;
}
