// The self-test scaffolding of the test services: two program-wide
// counters (cases, failed cases), a suite's opening and closing lines, a
// FAIL line per failed check and the five-line report.
#pragma once

#include <cstdint>

namespace htee_ut {

// Both counters back to 0 (the start of a suite run).
void clear();
uint32_t total();
uint32_t failed();

// "[HTEE UT]NAME:".
void suite_begin(const char *name);
// "[HTEE UT]NAME: PASSED" or "... FAILED", after the failures counted since
// the matching suite_begin.
void suite_end(const char *name);
// The report: totals, then "UT FAILED" or "UT SUCCESSED".
void report();

// One check: counted, and a FAIL line when it does not hold.
bool expect_eq(const char *label, int64_t expected, int64_t actual);
bool expect_true(const char *label, bool ok);
// "expected > 0 actual rc (%d)".
bool expect_positive(const char *label, int64_t actual);

}  // namespace htee_ut
