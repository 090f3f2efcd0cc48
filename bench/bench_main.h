// What the benchmarks share: a main that prints, after Google Benchmark's
// own table, the figures each benchmark is judged by, and the means to
// measure two things fairly against each other.
//
// A comparison is measured by calling its sides one after the other, one
// call of each side per round, so that both see the same load and the same
// placement of their processes on the cores; each side's figure is the
// median of its calls. Where processes serve a side, they are started
// afresh every so many rounds (interleave's `between`), so that no one
// placement decides the result.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// --- results ------------------------------------------------------------------

// "ratio <what> <num/den>x (target <= <target>x: met|not met)", or with
// `at_least` a target the ratio must reach (>=).
void ratio(const std::string &what, double num_ns, double den_ns, double target,
           bool at_least = false);
// "<what> <value> <unit> (target <target text>: met|not met)"; an empty
// target text prints the figure alone.
void figure(const std::string &what, double value, const std::string &unit,
            const std::string &target = "", bool met = true);
// A line of its own (what a figure means, a floor, a failure).
void note(const std::string &text);

// A ratio of two whole benchmarks' times per iteration (Google Benchmark's
// names, e.g. "BM_x/real_time"), printed like ratio() after the run; for
// benchmarks whose sides cannot run call for call. A target of 0 prints
// the ratio alone.
struct Ratio {
  std::string what, numerator, denominator;
  double target;          // 0: the ratio alone
  bool at_least = false;  // the target is a lower bound instead
};
// Registered by each benchmark file before main runs.
void add_ratio(const Ratio &r);

// Run by main before any benchmark; the TEE's benchmarks link
// tee_bench_setup.cc, which finds the build's ROM directory.
void setup();

// --- timing -------------------------------------------------------------------

inline uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// One call of each side per round; a side returns false when it failed.
using Op = std::function<bool()>;

struct Side {
  std::string name;
  Op op;
  std::vector<double> ns;  // one sample per call
  double median() const;
};

// Runs every side once per iteration of `st`, in an order that rotates
// from one iteration to the next, and reports the first side's time to
// Google Benchmark (manual time) and every side's median as a counter.
// Every `every` iterations `between` (when given) runs outside the timed
// calls: it starts the processes that serve the sides afresh, or checks
// what the last calls did. False (and the benchmark marked failed) when a
// call or `between` failed.
bool interleave(benchmark::State &st, std::vector<Side> &sides,
                const std::function<bool()> &between = nullptr, uint64_t every = 0);

// --- the build ----------------------------------------------------------------

// The build tree this benchmark belongs to: the directory above the bin/
// that holds the running program.
const std::string &build_dir();

// The machine's load averages over 1, 5 and 15 minutes, as one string.
std::string load_average();

}  // namespace bench
