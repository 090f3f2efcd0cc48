// The runtime test (TZCMD_ECHO_RUNTIME_TEST): the standard run-time library
// inside a service (strings, math, containers, sorting, time), printed, not
// counted. The inline vector sum uses the host's vector registers: SSE on
// x86-64, NEON on an Arm build.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "echo.h"
#include "htee_log.h"

namespace echo {

namespace {

int vector_sum() {
  // The 16-byte alignment is required, not cosmetic: movdqa faults on an address that is not a
  // multiple of 16.
  alignas(16) int32_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, out[4] = {};
#if defined(__x86_64__)
  // The asm names only the three addresses as inputs, so the "memory" clobber is what tells the
  // compiler that a and b are read and out is written. Without it the sum below could be taken
  // from the zeroes out started with.
  asm volatile("movdqa (%0), %%xmm0\n paddd (%1), %%xmm0\n movdqa %%xmm0, (%2)\n"
               :
               : "r"(a), "r"(b), "r"(out)
               : "memory", "xmm0");
#elif defined(__aarch64__)
  asm volatile("ld1 {v0.4s}, [%0]\n ld1 {v1.4s}, [%1]\n add v0.4s, v0.4s, v1.4s\n st1 {v0.4s}, [%2]\n"
               :
               : "r"(a), "r"(b), "r"(out)
               : "memory", "v0", "v1");
#else
#error "the runtime test's vector sum knows x86-64 and AArch64"
#endif
  // The lanes are added pairwise to 6, 8, 10 and 12, so the result is 36.
  return out[0] + out[1] + out[2] + out[3];
}

// The numbers as one line, each after a blank.
std::string joined(const std::vector<int> &v) {
  std::string line;
  // The longest int takes 11 characters (-2147483648); with the blank and the terminator that is
  // 13, so 16 is enough.
  char num[16];
  for (int x : v) {
    snprintf(num, sizeof num, " %d", x);
    line.append(num);
  }
  return line;
}

// Takes a calendar date in UTC with the month counted from 1. The tm fields count years from 1900
// and months from 0, hence the two subtractions, and timegm ignores the local time zone, so the
// result is the same on every host.
time_t seconds_of(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  return timegm(&t);
}

}  // namespace

// Nothing here is compared with an expected value: the results go to the log and the return value
// is 0 whatever they are. tanh_line only adds one more log line.
int runtime_test(bool tanh_line) {
  int a1 = 3, a2 = 5;
  HLOG(Tag, "========>before swap, a1=%d, a2=%d", a1, a2);
  std::swap(a1, a2);
  HLOG(Tag, "========>after swap, a1=%d, a2=%d", a1, a2);
  // After the swap this is 5 ^ 3, which is 6.
  HLOG(Tag, "a1^(a2) = %d", a1 ^ a2);
  double f1 = 1.5, f2 = 2.5;
  std::swap(f1, f2);
  HLOG(Tag, "========>after swap, f1=%f, f2=%f", f1, f2);
  std::string s = "hello";
  s += ", service";
  int arr[5] = {5, 3, 1, 4, 2};
  HLOG(Tag, "string \"%s\" (%zu), arr[2]=%d", s.c_str(), s.size(), arr[2]);

  HLOG(Tag, "=================>This is <math> test..............");
  HLOG(Tag, "cos(0.5) = %f, log(2.0) = %f, atan(1.0) = %f, atan2(1.0, 2.0) = %f", cos(0.5), log(2.0), atan(1.0),
       atan2(1.0, 2.0));
  HLOG(Tag, "ceil: %.1f %.1f %.1f %.1f", ceil(2.3), ceil(3.8), ceil(-2.3), ceil(-3.8));
  HLOG(Tag, "exp(1.0) = %f", exp(1.0));
  // The halves show how the functions differ: round goes away from zero (5.5 to 6, -5.5 to -6),
  // floor takes -2.3 to -3, while ceil and trunc take it to -2.
  for (double v : {2.3, 3.8, 5.5, -2.3, -3.8, -5.5})
    HLOG(Tag, "value %.1f: round %.1f floor %.1f ceil %.1f trunc %.1f", v, round(v), floor(v), ceil(v), trunc(v));
  HLOG(Tag, "tanh(0.5) = %f", tanh(0.5));
  if (tanh_line) HLOG(Tag, "Tangent hyperbolic of %.2lf (in radians) = %.2lf", 0.5, tanh(0.5));
  HLOG(Tag, "=================>This is <math> test, end..............");

  HLOG(Tag, "atof(\"3.14159\") = %f", atof("3.14159"));
  // merged has its 10 elements from the start because std::merge writes through the iterator and
  // does not grow the vector.
  std::vector<int> x = {10, 5, 15, 25, 20}, y = {50, 40, 30, 20, 10}, merged(10);
  // std::merge needs both inputs in ascending order, and y starts out descending. Equal values are
  // kept, so the line reads 5 10 10 15 20 20 25 30 40 50.
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  std::merge(x.begin(), x.end(), y.begin(), y.end(), merged.begin());
  HLOG(Tag, "The resulting vector contains:%s", joined(merged).c_str());
  std::vector<int> myvector;
  for (int i = 1; i <= 10; i++) myvector.push_back(i);
  // Index 5 holds the value 6. Once it is gone the first three elements are dropped, which leaves
  // 4 5 7 8 9 10.
  myvector.erase(myvector.begin() + 5);
  myvector.erase(myvector.begin(), myvector.begin() + 3);
  HLOG(Tag, "After erase the 6th element and the first 3 elements, myvector contains:%s", joined(myvector).c_str());
  HLOG(Tag, "%d AND %d = %d ", 1, 0, 1 && 0);
  HLOG(Tag, "max(3, 7) = %d, 3 < 7: %d", std::max(3, 7), 3 < 7);
  HLOG(Tag, "inline neon asm test = %2d", vector_sum());

  HLOG(Tag, "========================>This is <time> test ........");
  // These come to 1522068425 and 1594771200, so the difference printed is 72702775.
  const time_t t1 = seconds_of(2018, 3, 26, 12, 47, 5), t2 = seconds_of(2020, 7, 15, 0, 0, 0);
  HLOG(Tag, "seconds since 1970-01-01: %lld and %lld, difference %.0f", (long long)t1, (long long)t2,
       difftime(t2, t1));
  HLOG(Tag, "time(NULL) = %lld, clock() = %ld", (long long)time(nullptr), long(clock()));
  return 0;
}

}  // namespace echo
