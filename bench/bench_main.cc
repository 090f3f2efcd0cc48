#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench_main.h"

namespace bench {

namespace {
std::vector<Ratio> &ratios() {
  static std::vector<Ratio> r;
  return r;
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};
}  // namespace

void add_ratio(const Ratio &r) { ratios().push_back(r); }

// Nothing to set up unless the benchmark's family links its own.
__attribute__((weak)) void setup() {}

}  // namespace bench

int main(int argc, char **argv) {
  bench::setup();
  benchmark::Initialize(&argc, argv);
  bench::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  int bad = 0;
  for (const bench::Ratio &r : bench::ratios()) {
    auto n = rec.ns.find(r.numerator), d = rec.ns.find(r.denominator);
    if (n == rec.ns.end() || d == rec.ns.end() || d->second <= 0) continue;
    double q = n->second / d->second;
    bool ok = r.target <= 0 || (r.at_least ? q >= r.target : q <= r.target);
    if (!ok) ++bad;
    if (r.target > 0)
      printf("ratio %-40s %6.2fx  (target %s %.2fx: %s)\n", r.what.c_str(), q, r.at_least ? ">=" : "<=",
             r.target, ok ? "met" : "NOT met");
    else
      printf("ratio %-40s %6.2fx\n", r.what.c_str(), q);
  }
  benchmark::Shutdown();
  return 0;
}
