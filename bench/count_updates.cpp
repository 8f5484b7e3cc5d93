// Benchmark helper: runs one sweep and prints how many counter updates it made, and its time.
// Prints "updates lines seconds pairs_visited slices_without_pairs slices".
// Usage: count_updates LIMIT FORMAT THREADS PRUNE [SLICE_CELLS]   (PRUNE 0 visits every pair;
// SLICE_CELLS: values per slice, default sized for the cache)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "collision/sweep.hpp"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: count_updates LIMIT FORMAT THREADS PRUNE [SLICE_CELLS]\n");
    return 2;
  }
  collision::sweep_options options;
  options.limit = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto format = collision::parse_format(argv[2]);
  if (!format) {
    std::fprintf(stderr, "count_updates: unknown format %s\n", argv[2]);
    return 2;
  }
  options.format = *format;
  options.threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  options.visit_every_pair = std::strtoul(argv[4], nullptr, 10) == 0;
  if (argc == 6) options.slice_cells = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  try {
    const auto start = std::chrono::steady_clock::now();
    const collision::sweep_result result = collision::run_sweep(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu %zu %.3f %llu %zu %zu\n", static_cast<unsigned long long>(result.counter_updates),
                result.records.size(), seconds, static_cast<unsigned long long>(result.pairs_visited),
                result.slices_without_pairs, result.slices);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "count_updates: %s\n", error.what());
    return 1;
  }
  return 0;
}
