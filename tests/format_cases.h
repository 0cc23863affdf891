// The formatter's cases, run by a runner that says where their lines go.
#ifndef TESTS_FORMAT_CASES_H
#define TESTS_FORMAT_CASES_H

// Runs every case, hands each result line and a last "N passed, M failed" line
// to print, and returns how many failed.
int run_format_cases(void (*print)(const char *line));

#endif  // TESTS_FORMAT_CASES_H
