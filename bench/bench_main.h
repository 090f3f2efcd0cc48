// A benchmark main that records each benchmark's time per iteration and
// prints the ratios the benchmarks are judged by.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string what, numerator, denominator;
  double target;          // at most this; 0 = report only
  bool at_least = false;  // the target is a lower bound instead
};

// Registered by each benchmark file before main runs.
void add_ratio(const Ratio &r);

// Run by main before any benchmark; the TEE's benchmarks link
// tee_bench_setup.cc, which finds the build's ROM directory.
void setup();

}  // namespace bench
