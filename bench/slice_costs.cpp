// Benchmark helper: the seconds the heaviest slices of a bound's plan take, each swept alone on
// one thread with every pair visited (no table to prune by: the most a slice can cost).
// Usage: slice_costs LIMIT COUNT   prints "estimated_pairs seconds" for the COUNT heaviest slices,
// then the plan's total estimated pairs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "collision/sweep.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/slice_plan.hpp"
#include "run/instruction_sets.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

int main(int argc, char** argv) {
  using namespace collision;
  using namespace collision::detail;
  if (argc != 3) {
    std::fprintf(stderr, "usage: slice_costs LIMIT COUNT\n");
    return 2;
  }
  const auto limit = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto count = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  const number_format format = number_format::binary32;
  // The pruned run's slices, each swept to its end as a run of every pair would.
  const std::vector<planned_slice> slices = plan_run(make_run_shape(format, limit, true));
  std::vector<std::size_t> heaviest(slices.size());
  for (std::size_t s = 0; s < slices.size(); ++s) heaviest[s] = s;
  std::sort(heaviest.begin(), heaviest.end(),
            [&](std::size_t a, std::size_t b) { return slices[a].estimated_pairs > slices[b].estimated_pairs; });
  double total = 0;
  std::uint64_t largest_bound = 0;
  std::uint32_t widest = 0;
  for (const planned_slice& s : slices) {
    total += s.estimated_pairs;
    largest_bound = std::max(largest_bound, s.count_bound);
    widest = std::max(widest, s.key_last - s.key_first + 1);
  }
  const prime_filter primes(limit);
  record_table records(largest_bound);
  const sweep_context context{make_run_shape(format, limit, false), &primes, &records, nullptr, nullptr};
  const slice_sweeper sweep = instruction_set_of(instruction_set::automatic)->sweep;
  // 8-byte counters: room for any slice's counts.
  std::vector<std::uint64_t> counters(widest);
  for (std::size_t n = 0; n < std::min(count, heaviest.size()); ++n) {
    const planned_slice& s = slices[heaviest[n]];
    const int bytes = s.count_bound <= UINT16_MAX ? 2 : s.count_bound <= UINT32_MAX ? 4 : 8;
    const auto start = std::chrono::steady_clock::now();
    sweep(s, context, counters.data(), bytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6e %.3f\n", s.estimated_pairs, seconds);
  }
  std::printf("total %.6e slices %zu\n", total, slices.size());
  return 0;
}
