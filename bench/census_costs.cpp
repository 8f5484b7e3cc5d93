// Measures the lattice census's cost model: nanoseconds per floor sum, per pair of the pass and per row of the pass.
//
// Usage: census_costs [LIMIT] [REPEATS]   (default 16777216 and 5; one thread; prints the median
// of each figure over the repeats, to set the constants of census/lattice_census.cpp)
//
// 1. Floor sums: the keys from 1.5 up, counted with floor sums alone (split = LIMIT): every term
//    reaches them, so they take (keys + 1) * terms floor sums.
// 2. The pass: the same keys at bound 10^6 with the pass alone (split 0, every pair of
//    [1, 10^6]^2 between the rays), once over a wide run of keys (many pairs a row) and once over
//    a narrow one (about one pair a row): two equations for the cost of a pair and of a row.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "census/lattice_census.hpp"
#include "formats/run_shape.hpp"

namespace {

using namespace collision;
using namespace collision::detail;

double seconds_of(const lattice_census& census, std::uint32_t first, std::uint32_t last, std::uint32_t split,
                  int repeats) {
  std::vector<double> times;
  std::vector<std::uint64_t> counts;
  for (int r = 0; r < repeats; ++r) {
    const auto started = std::chrono::steady_clock::now();
    census.count_keys(first, last, split, counts);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The pairs of [0, p]^2 between the rays of the keys first .. last (all above 1), and the rows.
void pass_size(std::uint32_t first, std::uint32_t last, double p, double& pairs, double& rows) {
  const double low = key_value(first, number_format::binary32);
  const double high = key_value(last + 1, number_format::binary32);
  pairs = p * p * (1 / low - 1 / high) / 2;
  rows = p / low;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t limit = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1u << 24;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint32_t one_and_a_half = nearest_key(3, 2, number_format::binary32);

  // 1. Floor sums.
  const lattice_census at_limit(make_run_shape(number_format::binary32, limit, true));
  const std::uint32_t sum_keys = 256;
  const double terms = static_cast<double>(inversion_terms(mertens_quotients(limit), limit).size());
  const double sums_seconds = seconds_of(at_limit, one_and_a_half, one_and_a_half + sum_keys - 1, limit, repeats);
  const double floor_sum_ns = sums_seconds * 1e9 / ((sum_keys + 1) * terms);

  // 2. The pass, at 10^6.
  const std::uint32_t pass_limit = 1000000;
  const lattice_census at_million(make_run_shape(number_format::binary32, pass_limit, true));
  double wide_pairs = 0, wide_rows = 0, narrow_pairs = 0, narrow_rows = 0;
  const std::uint32_t wide_keys = 1u << 14;
  const std::uint32_t narrow_keys = 8;
  pass_size(one_and_a_half, one_and_a_half + wide_keys - 1, pass_limit, wide_pairs, wide_rows);
  pass_size(one_and_a_half, one_and_a_half + narrow_keys - 1, pass_limit, narrow_pairs, narrow_rows);
  const double wide = seconds_of(at_million, one_and_a_half, one_and_a_half + wide_keys - 1, 0, repeats) * 1e9;
  const double narrow = seconds_of(at_million, one_and_a_half, one_and_a_half + narrow_keys - 1, 0, repeats) * 1e9;
  // wide = pair wide_pairs + row wide_rows, narrow = pair narrow_pairs + row narrow_rows.
  const double determinant = wide_pairs * narrow_rows - narrow_pairs * wide_rows;
  const double pair_ns = (wide * narrow_rows - narrow * wide_rows) / determinant;
  const double row_ns = (wide_pairs * narrow - narrow_pairs * wide) / determinant;

  std::printf("floor sum: %.1f ns (%.0f terms, %u keys, %.3f s at bound %u)\n", floor_sum_ns, terms, sum_keys,
              sums_seconds, limit);
  std::printf("pair of the pass: %.2f ns, row: %.1f ns (bound %u: %.3g pairs and %.3g rows in %.3f s; %.3g and %.3g "
              "in %.3f s)\n",
              pair_ns, row_ns, pass_limit, wide_pairs, wide_rows, wide * 1e-9, narrow_pairs, narrow_rows, narrow * 1e-9);
  return 0;
}
