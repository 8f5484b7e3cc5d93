// Benchmark helper: the work each slice of a finished pruned run did, read from its checkpoint
// file: what the heaviest slice of a real run costs, for the cluster model.
// Usage: slice_work LIMIT CHECKPOINT COUNT   prints the COUNT largest works (the rows each slice
// swept, and its first check, in the pairs progress weighs work in), then "total WORK slices N
// finished F".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "collision/sweep.hpp"
#include "run/sweep_run.hpp"

int main(int argc, char** argv) {
  using namespace collision;
  using namespace collision::detail;
  if (argc != 4) {
    std::fprintf(stderr, "usage: slice_work LIMIT CHECKPOINT COUNT\n");
    return 2;
  }
  sweep_options options;
  options.limit = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto count = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  try {
    // The run's own plan and table, as collision_sweep makes them, to read the file against.
    sweep_run run(options, usable_cpu_count(), true, false, nullptr, nullptr);
    const checkpoint_identity identity{run.shape, false, plan_hash(run.slices), run.slices.size()};
    const std::optional<checkpoint_progress> state = read_checkpoint(argv[2], identity, *run.records);
    if (!state) {
      std::fprintf(stderr, "slice_work: no file at %s\n", argv[2]);
      return 1;
    }
    std::vector<std::uint64_t> work;
    std::size_t finished = 0;
    for (std::size_t s = 0; s < run.slices.size(); ++s) {
      if (state->finished[s] == 0) continue;
      ++finished;
      work.push_back(state->work[s]);
    }
    std::sort(work.begin(), work.end(), std::greater<>());
    double total = 0;
    for (const std::uint64_t w : work) total += static_cast<double>(w);
    for (std::size_t n = 0; n < std::min(count, work.size()); ++n) std::printf("%llu\n", static_cast<unsigned long long>(work[n]));
    std::printf("total %.6e slices %zu finished %zu\n", total, run.slices.size(), finished);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "slice_work: %s\n", error.what());
    return 1;
  }
  return 0;
}
