/*
 * Collects result lines while the benchmarks run and prints them below Google Benchmark's table.
 * Ratios registered before main are held by name, and the recording reporter stores the time of
 * each finished run under the same kind of name. Once the run is over, main looks up both names of
 * each ratio and turns them into a line. Benchmarks that compare their sides call by call use the
 * interleaving loop instead, which takes the timings itself.
 */
#include "bench_main.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace bench {

namespace {

std::vector<std::string> &lines() {
  static std::vector<std::string> l;
  return l;
}

// Built on first use, so a static registrar in another source file can add to it whatever the
// order of static initialization.
std::vector<Ratio> &ratios() {
  static std::vector<Ratio> r;
  return r;
}

// Google Benchmark's console, recording each benchmark's time per
// iteration for the ratios of add_ratio.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full name, suffixes such as "/real_time" included. Values are in each benchmark's
  // own time unit, so both sides of a ratio must use the same one.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    // Aggregates and failed runs are left out; a repeated name keeps its last run.
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer text is cut to 511 characters.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

void ratio(const std::string &what, double num_ns, double den_ns, double target, bool at_least) {
  if (den_ns <= 0) {
    note("ratio " + what + ": no figure for the denominator");
    return;
  }
  // 150 ns over 100 ns gives 1.50x: met for a target of 2.00, not met if 2.00 is a lower bound.
  double q = num_ns / den_ns;
  bool met = at_least ? q >= target : q <= target;
  lines().push_back(format("ratio %-68s %7.2fx  (target %s %.2fx: %s)", what.c_str(), q,
                           at_least ? ">=" : "<=", target, met ? "met" : "not met"));
}

void figure(const std::string &what, double value, const std::string &unit, const std::string &target,
            bool met) {
  if (target.empty())
    lines().push_back(format("%-74s %9.2f %s", what.c_str(), value, unit.c_str()));
  else
    lines().push_back(format("%-74s %9.2f %s  (target %s: %s)", what.c_str(), value, unit.c_str(),
                             target.c_str(), met ? "met" : "not met"));
}

void note(const std::string &text) { lines().push_back(text); }

void add_ratio(const Ratio &r) { ratios().push_back(r); }

// Nothing to set up unless the benchmark's family links its own.
__attribute__((weak)) void setup() {}

double Side::median() const {
  if (ns.empty()) return 0;
  // Works on a copy because nth_element reorders. With an even count the upper middle is taken:
  // {4, 1, 3, 2} gives 3.
  std::vector<double> v = ns;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Needs at least one side and a benchmark registered with UseManualTime. Samples are appended, so
// a vector reused across calls carries the old ones into the median.
bool interleave(benchmark::State &st, std::vector<Side> &sides,
                const std::function<bool()> &between, uint64_t every) {
  size_t first = 0;
  uint64_t n = 0;
  for (auto _ : st) {
    // Skipped before the first round; with `every` at 100 it runs before rounds 100, 200 and so
    // on, counted from 0.
    if (between && every && n && n % every == 0 && !between()) {
      st.SkipWithError("the step between the timed calls failed");
      return false;
    }
    ++n;
    double lead = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      // With three sides and `first` at 1 the order is 1, 2, 0.
      Side &s = sides[(first + k) % sides.size()];
      uint64_t t0 = now_ns();
      bool ok = s.op();
      double ns = double(now_ns() - t0);
      if (!ok) {
        st.SkipWithError((s.name + " failed").c_str());
        return false;
      }
      s.ns.push_back(ns);
      // Matched by address, since the first side's turn moves with the rotation.
      if (&s == &sides[0]) lead = ns;
    }
    st.SetIterationTime(lead / 1e9);
    first = (first + 1) % sides.size();
  }
  for (Side &s : sides) st.counters[s.name + "_us"] = s.median() / 1000;
  return true;
}

std::string load_average() {
  char buf[64] = "?";
  if (FILE *l = fopen("/proc/loadavg", "r")) {
    if (!fgets(buf, sizeof(buf), l)) buf[0] = '\0';
    fclose(l);
  }
  std::string s = buf;
  size_t third = 0;
  // Finds the third space, so "0.10 0.20 0.30 1/234 567" becomes "0.10 0.20 0.30".
  for (int i = 0; i < 3 && third != std::string::npos; ++i) third = s.find(' ', third + 1);
  return s.substr(0, third);
}

const std::string &build_dir() {
  static std::string dir = [] {
    char buf[PATH_MAX];
    // readlink writes no terminator, hence the explicit length. "/b/bin/x" yields "/b"; on failure
    // the result is ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string("./bin/x");
    std::string bin = exe.substr(0, exe.rfind('/'));
    return bin.substr(0, bin.rfind('/'));
  }();
  return dir;
}

}  // namespace bench

int main(int argc, char **argv) {
  // The stand-in's test helpers find the build through WY_BUILD_DIR; the
  // benchmark knows it from its own path, so nobody has to set it.
  setenv("WY_BUILD_DIR", bench::build_dir().c_str(), 0);
  bench::setup();
  benchmark::Initialize(&argc, argv);
  std::string load_before = bench::load_average();
  bench::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  for (const bench::Ratio &r : bench::ratios()) {
    auto n = rec.ns.find(r.numerator), d = rec.ns.find(r.denominator);
    // A benchmark that was filtered out or failed has no entry, and its ratio is silently dropped.
    if (n == rec.ns.end() || d == rec.ns.end()) continue;
    if (r.target > 0) bench::ratio(r.what, n->second, d->second, r.target, r.at_least);
    else bench::figure("ratio " + r.what, n->second / d->second, "x");
  }
  printf("\nload average (1, 5, 15 min) at the start: %s, at the end: %s\n", load_before.c_str(),
         bench::load_average().c_str());
  for (const std::string &s : bench::lines()) printf("%s\n", s.c_str());
  fflush(stdout);
  // A missed target shows only in the printed text, not in the exit status.
  return 0;
}
