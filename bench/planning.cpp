// Benchmark helper: the wall time of planning a run, before any slice is swept: the factor table
// alone, the plan alone, and the whole of sweep_run's constructor, each built REPEATS times.
// Usage: planning LIMIT THREADS REPEATS   prints "factors plan sweep_run" seconds, one line a repeat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "collision/sweep.hpp"
#include "plan/slice_plan.hpp"
#include "run/sweep_run.hpp"
#include "tables/prime_filter.hpp"

namespace {

template <class Build>
double seconds_of(Build&& build) {
  const auto start = std::chrono::steady_clock::now();
  build();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace collision;
  using namespace collision::detail;
  if (argc != 4) {
    std::fprintf(stderr, "usage: planning LIMIT THREADS REPEATS\n");
    return 2;
  }
  sweep_options options;
  options.limit = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const long repeats = std::strtol(argv[3], nullptr, 10);
  options.threads = threads;
  const std::uint32_t cells = default_slice_cells(options.limit, options.format);
  for (long r = 0; r < repeats; ++r) {
    const double factors = seconds_of([&] { const prime_filter primes(options.limit, threads); });
    const double plan = seconds_of([&] {
      plan_slices(options.limit, options.format, cells, std::max(cells, widest_default_slice_cells), true, threads);
    });
    const double run = seconds_of([&] { const sweep_run planned(options, threads, true, false, nullptr); });
    std::printf("%.4f %.4f %.4f\n", factors, plan, run);
  }
  return 0;
}
