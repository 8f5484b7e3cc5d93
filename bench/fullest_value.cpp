// Times the search for the fullest value of a run: bench/fullest_value FORMAT LIMIT [ROUNDING [ROUNDS [THREADS]]].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "census/fullest_value.hpp"
#include "collision/number_format.hpp"

// Sets up one run from the arguments, then repeats the same search on it, printing one line of
// result, work counts and wall time per round. The shape is built once, before any clock starts,
// so the times cover the search alone.
int main(int argc, char** argv) {
  using namespace collision;
  if (argc < 3) {
    std::fprintf(stderr, "usage: fullest_value FORMAT LIMIT [ROUNDING [ROUNDS [THREADS]]]\n");
    return 2;
  }
  const std::optional<number_format> format = parse_format(argv[1]);
  // Both arms must be optionals: a missing argument means ties to even, while an unknown name
  // stays empty and is refused below.
  const std::optional<rounding_direction> rounding =
      argc > 3 ? parse_rounding(argv[3]) : std::optional<rounding_direction>(rounding_direction::nearest_even);
  if (!format || !rounding) {
    std::fprintf(stderr, "fullest_value: unknown format or rounding\n");
    return 2;
  }
  const auto limit = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  // Zero, or text with no leading number, gives 0 rounds: nothing is printed and the exit code is
  // still 0.
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 1;
  const unsigned threads = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 1;
  const detail::run_shape shape = detail::make_run_shape(*format, limit, true, *rounding);
  for (int r = 0; r < rounds; ++r) {
    const auto started = std::chrono::steady_clock::now();
    const detail::fullest_search found = detail::find_fullest(shape, threads, ~std::uint64_t{0});
    // The clock is read before printing, so output is not timed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s %u %s key %u count %llu bound %llu exact_counts %llu floor_sums %llu seconds %.4f\n", argv[1], limit,
                argc > 3 ? argv[3] : "nearest-even", found.key, static_cast<unsigned long long>(found.count),
                static_cast<unsigned long long>(found.count_bound),
                static_cast<unsigned long long>(found.exact_counts), static_cast<unsigned long long>(found.floor_sums), seconds);
  }
  return 0;
}
