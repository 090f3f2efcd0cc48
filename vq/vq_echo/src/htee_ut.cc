/*
 * Counts the checks and failures of a run in process-wide counters and writes the outcome to the
 * log. The expect functions add one check each, log only when it fails and return the result, so a
 * caller can stop early. A run starts with clear, brackets its checks with suite_begin and
 * suite_end, and ends with report. Suites can't nest, because there is a single saved failure
 * count.
 */
#include "htee_ut.h"

#include <atomic>

#include "htee_log.h"

namespace htee_ut {

namespace {
std::atomic<uint32_t> total_{0}, failed_{0};
// Value of failed_ when the suite began: 2 then 2 prints PASSED despite earlier failures, 2 then 3
// prints FAILED.
uint32_t failed_at_begin = 0;
}  // namespace

void clear() {
  total_ = 0;
  failed_ = 0;
  failed_at_begin = 0;
}
uint32_t total() { return total_; }
uint32_t failed() { return failed_; }

void suite_begin(const char *name) {
  failed_at_begin = failed_;
  htee_log_printf("[HTEE UT]%s:", name);
}

void suite_end(const char *name) {
  htee_log_printf("[HTEE UT]%s: %s", name, failed_ == failed_at_begin ? "PASSED" : "FAILED");
}

void report() {
  htee_log_printf("[HTEE UT]======== UT report =======");
  htee_log_printf("[HTEE UT]total test cases: %u", total());
  htee_log_printf("[HTEE UT]FAILED test cases: %u", failed());
  htee_log_printf(failed() ? "[HTEE UT]===========> UT FAILED" : "[HTEE UT]===========> UT SUCCESSED");
}

bool expect_eq(const char *label, int64_t expected, int64_t actual) {
  ++total_;
  if (expected == actual) return true;
  ++failed_;
  htee_log_printf("[HTEE UT]FAIL: %s: expected %lld (%d), actual rc (%d)", label, (long long)expected,
                  int(expected), int(actual));
  return false;
}

bool expect_true(const char *label, bool ok) {
  ++total_;
  if (ok) return true;
  ++failed_;
  htee_log_printf("[HTEE UT]FAIL: %s: expected true, actual false", label);
  return false;
}

bool expect_positive(const char *label, int64_t actual) {
  ++total_;
  if (actual > 0) return true;
  ++failed_;
  htee_log_printf("[HTEE UT]FAIL: %s: expected > 0 actual rc (%d)", label, int(actual));
  return false;
}

}  // namespace htee_ut
