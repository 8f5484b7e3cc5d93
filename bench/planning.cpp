// Benchmark helper: the wall time of planning a run, before any slice is swept, in a fresh
// process as a run has it (the first large allocation pays for its pages): the factor table
// alone, the plan alone, both side by side on halves of the threads, or the whole of sweep_run's
// constructor, which builds the factors and then the plan on every thread.
// Usage: planning LIMIT THREADS factors|plan|side_by_side|sweep_run   prints the seconds taken.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collision/sweep.hpp"
#include "plan/slice_plan.hpp"
#include "run/sweep_run.hpp"
#include "tables/prime_filter.hpp"

int main(int argc, char** argv) {
  using namespace collision;
  using namespace collision::detail;
  const std::string part = argc == 4 ? argv[3] : "";
  if (part != "factors" && part != "plan" && part != "side_by_side" && part != "sweep_run") {
    std::fprintf(stderr, "usage: planning LIMIT THREADS factors|plan|side_by_side|sweep_run\n");
    return 2;
  }
  sweep_options options;
  options.limit = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  options.threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const unsigned threads = options.threads;
  const run_shape shape = make_run_shape(options.format, options.limit, true);
  // What is built is kept until the clock stops: its freeing is not timed.
  std::optional<prime_filter> primes;
  std::vector<planned_slice> slices;
  std::optional<sweep_run> run;
  const auto plan = [&](unsigned plan_threads) {
    slices = plan_run(shape, 0, plan_threads);
  };
  const auto start = std::chrono::steady_clock::now();
  if (part == "factors") {
    primes.emplace(options.limit, threads);
  } else if (part == "plan") {
    plan(threads);
  } else if (part == "side_by_side") {
    std::jthread factoring([&] { primes.emplace(options.limit, std::max(threads / 2, 1u)); });
    plan(std::max(threads - threads / 2, 1u));
  } else {
    run.emplace(options, threads, true, false, nullptr, nullptr);
  }
  std::printf("%.4f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
