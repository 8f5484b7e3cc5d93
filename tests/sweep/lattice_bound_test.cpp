// Checks the counted bound: its floor sums and lattice counts are exact, and no cell ever holds more.
//
// The floor sums are held against sums done term by term. The lattice points of a cell are held
// against a literal count of the pairs between its two boundaries, which this file computes from
// the oracle's description of each format in integers alone. The counted bound is held, after
// every row of a literal walk on the oracle's keys, against the fullest cell of each slice, and
// without sieving on slices of one key, against the literal count of the cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "format_names.hpp"
#include "literal_walk.hpp"
#include "plan/lattice_bound.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::detail::counted_bound;
using collision::detail::dyadic;
using collision::detail::floor_sum;
using collision::detail::lattice_points;
using collision::detail::max_sieve_primes;
using collision::detail::planned_slice;
__extension__ typedef unsigned __int128 u128;

// 1. Floor sums. ---------------------------------------------------------------------------------

TEST(FloorSumIsExact, SmallArgumentsTermByTerm) {
  failure_limit failures;
  for (std::uint64_t m = 1; m <= 24 && failures.more(); ++m) {
    for (std::uint64_t a = 0; a <= 40; ++a) {
      for (std::uint64_t b = 0; b < m; ++b) {
        std::uint64_t sum = 0;
        for (std::uint64_t n = 0; n <= 30; sum += (a * n + b) / m, ++n) {
          failures.expect(testing::AssertionResult(floor_sum(n, m, a, b) == sum)
                          << "n " << n << " m " << m << " a " << a << " b " << b);
        }
      }
    }
  }
}

// At the edges of what the header allows: m = 2^50, 26-bit multipliers, long sums.
TEST(FloorSumIsExact, WideArgumentsTermByTerm) {
  struct wide_case {
    std::uint64_t n, m, a, b;
  };
  const wide_case cases[] = {
      {200001, std::uint64_t{1} << 50, (1u << 26) - 1, (std::uint64_t{1} << 50) - 1},
      {100003, std::uint64_t{1} << 24, 0x2aaaaab, 12345},
      {300007, 0x3ffffff, 0x2000001, 0x3fffffe},
      {65537, 1, 0x3ffffff, 0},
      {1u << 20, std::uint64_t{1} << 33, 0x1555555, 1},
  };
  for (const wide_case& c : cases) {
    u128 sum = 0;
    for (std::uint64_t i = 0; i < c.n; ++i) sum += (u128{c.a} * i + c.b) / c.m;
    EXPECT_EQ(floor_sum(c.n, c.m, c.a, c.b), static_cast<std::uint64_t>(sum))
        << "n " << c.n << " m " << c.m << " a " << c.a << " b " << c.b;
  }
}

// 2. Lattice points of a cell. --------------------------------------------------------------------

// A value numerator * 2^exponent, from the oracle's shape of the format.
struct exact_value {
  u128 numerator;
  int exponent;
};

exact_value value_of_key(std::uint32_t key, const oracle_format& f) {
  const std::uint32_t fraction_bits = static_cast<std::uint32_t>(f.precision - 1);
  const std::uint32_t field = key >> fraction_bits;
  const std::uint32_t fraction = key & ((1u << fraction_bits) - 1);
  if (field == 0) return {fraction, f.min_exponent - f.precision + 1};
  return {(u128{1} << fraction_bits) + fraction, static_cast<int>(field) - f.bias - f.precision + 1};
}

// The rounding boundary between key - 1 and key: their mean, in lowest terms.
dyadic boundary_below(std::uint32_t key, const oracle_format& f) {
  const exact_value a = value_of_key(key - 1, f);
  const exact_value b = value_of_key(key, f);
  const int exponent = std::min(a.exponent, b.exponent);
  u128 numerator = (a.numerator << (a.exponent - exponent)) + (b.numerator << (b.exponent - exponent));
  int shift = 1 - exponent;  // the mean is numerator * 2^(exponent - 1)
  while (shift > 0 && (numerator & 1) == 0) {
    numerator >>= 1;
    --shift;
  }
  for (; shift < 0; ++shift) numerator <<= 1;
  return {static_cast<std::uint64_t>(numerator), shift};
}

// p / q against x = numerator / 2^shift, exactly: the sign of p 2^shift - numerator q.
int compare(std::uint64_t p, std::uint64_t q, dyadic x) {
  const u128 left = u128{p} << x.shift;
  const u128 right = u128{x.numerator} * q;
  return left < right ? -1 : left > right ? 1 : 0;
}

// The pairs (p, q), 1 <= q <= n, with low <= p / q <= high, for n = 1 .. most: one column at a
// time, each p tried against both boundaries.
std::vector<std::uint64_t> literal_lattice_counts(dyadic low, dyadic high, std::uint32_t most) {
  std::vector<std::uint64_t> counts(most + 1, 0);
  for (std::uint64_t q = 1; q <= most; ++q) {
    std::uint64_t p = static_cast<std::uint64_t>((u128{low.numerator} * q) >> low.shift);  // floor(low q)
    std::uint64_t in_column = 0;
    for (p = p == 0 ? 1 : p; compare(p, q, high) <= 0; ++p) in_column += compare(p, q, low) >= 0;
    counts[q] = counts[q - 1] + in_column;
  }
  return counts;
}

struct cell_window {
  number_format format;
  std::uint32_t limit;      // the bound whose cells are counted
  std::uint32_t first_key;  // 0: from the key of 1 / limit
  std::uint32_t keys;       // 0: through the key of limit / 1
  std::uint32_t columns;    // q up to this
};

std::string window_name(const testing::TestParamInfo<cell_window>& info) {
  return format_name(info.param.format) + "_" + std::to_string(info.param.limit) + "_from_" +
         std::to_string(info.param.first_key) + "_" + std::to_string(info.param.keys);
}

class LatticePointsAreExact : public testing::TestWithParam<cell_window> {};

TEST_P(LatticePointsAreExact, EveryCellAgainstALiteralCount) {
  const cell_window w = GetParam();
  const oracle_format& shape = oracle_format_of(w.format);
  const std::uint32_t first = w.first_key != 0 ? w.first_key : oracle_key(1, w.limit, shape);
  const std::uint32_t last = w.keys != 0 ? first + w.keys - 1 : oracle_key(w.limit, 1, shape);
  const std::uint32_t columns[] = {1, 2, 7, w.columns / 3, w.columns - 1, w.columns};
  failure_limit failures;
  for (std::uint32_t key = first; key <= last && failures.more(); ++key) {
    const dyadic low = boundary_below(key, shape);
    const dyadic high = boundary_below(key + 1, shape);
    const dyadic library_low = collision::detail::boundary_below(key, w.format);
    failures.expect(testing::AssertionResult(library_low.numerator == low.numerator && library_low.shift == low.shift)
                    << "key 0x" << std::hex << key << ": the library's boundary below is 0x" << library_low.numerator
                    << " / 2^" << std::dec << library_low.shift << ", the oracle's 0x" << std::hex << low.numerator
                    << " / 2^" << std::dec << low.shift);
    const std::vector<std::uint64_t> literal = literal_lattice_counts(low, high, w.columns);
    for (const std::uint32_t n : columns) {
      if (n == 0) continue;
      failures.expect(testing::AssertionResult(lattice_points(low, high, n) == literal[n])
                      << "key 0x" << std::hex << key << std::dec << ", q <= " << n << ": counted "
                      << lattice_points(low, high, n) << ", literally " << literal[n]);
    }
  }
}

// Every cell of small bounds in the narrow formats (binary16's subnormals start below 2^-14, so
// the bound 20000 reaches them), and windows of binary32's cells: below and above 1 and 1/3, at
// the opening of a binade, and at the top of the range.
INSTANTIATE_TEST_SUITE_P(
    SmallBounds, LatticePointsAreExact,
    testing::Values(cell_window{number_format::binary16, 300, 0, 0, 300}, cell_window{number_format::bfloat16, 250, 0, 0, 250},
                    cell_window{number_format::binary16, 20000, 0x0001, 48, 20000},
                    cell_window{number_format::binary16, 65504, 0x7bf0, 16, 64},
                    cell_window{number_format::binary32, 3000, 0x3eaaaa00, 512, 3000},
                    cell_window{number_format::binary32, 3000, 0x3f7fff00, 512, 3000},
                    cell_window{number_format::binary32, 3000, 0x39000000, 256, 3000},
                    cell_window{number_format::binary32, 3000, 0x453b7f00, 256, 3000}),
    window_name);

// 3. The counted bound after every row. ---------------------------------------------------------

struct walk_case {
  number_format format;
  std::uint32_t limit;
  std::uint32_t slice_cells;  // the plan's slices; narrow ones keep binary32's walk affordable
};

std::string walk_case_name(const testing::TestParamInfo<walk_case>& info) {
  return format_name(info.param.format) + "_" + std::to_string(info.param.limit);
}

class CountedBoundHoldsAfterEveryRow : public testing::TestWithParam<walk_case> {};

TEST_P(CountedBoundHoldsAfterEveryRow, LiteralWalk) {
  const walk_case c = GetParam();
  const collision::detail::run_shape run = collision::detail::make_run_shape(c.format, c.limit, true);
  std::vector<planned_slice> slices = collision::detail::plan_slices(run, c.slice_cells, c.slice_cells);
  const oracle_format& shape = oracle_format_of(c.format);
  // In binary32 the slices watched are those of a few values where counts crowd or do not.
  if (c.format == number_format::binary32) {
    const std::uint32_t watched[] = {oracle_key(1, 1, shape),  oracle_key(1001, 1000, shape),
                                     oracle_key(1, 3, shape),  oracle_key(7, 10, shape),
                                     oracle_key(3, 2, shape),  oracle_key(1, c.limit, shape),
                                     oracle_key(c.limit, 1, shape)};
    std::erase_if(slices, [&](const planned_slice& s) {
      return std::none_of(std::begin(watched), std::end(watched),
                          [&](std::uint32_t key) { return s.key_first <= key && key <= s.key_last; });
    });
  }
  std::sort(slices.begin(), slices.end(),
            [](const planned_slice& a, const planned_slice& b) { return a.key_first < b.key_first; });
  std::map<std::uint32_t, std::size_t> slice_by_first_key;
  for (std::size_t s = 0; s < slices.size(); ++s) slice_by_first_key[slices[s].key_first] = s;
  std::map<std::uint32_t, std::uint64_t> count_by_key;
  std::vector<std::uint64_t> fullest(slices.size(), 0);
  failure_limit failures;
  bool below_count_bound = false;
  for (std::uint32_t i = 1; i <= c.limit && failures.more(); ++i) {
    for (std::uint32_t j = 1; j <= c.limit; ++j) {
      if (euclid_gcd(i, j) != 1) continue;
      const std::uint32_t key = oracle_key(i, j, shape);
      const auto after = slice_by_first_key.upper_bound(key);
      if (after == slice_by_first_key.begin()) continue;
      const std::size_t s = std::prev(after)->second;
      if (key > slices[s].key_last) continue;
      fullest[s] = std::max(fullest[s], ++count_by_key[key]);
    }
    // Each row with one sieve, in turn, and the last row with all of them.
    const int fewest_primes = i == c.limit ? 1 : static_cast<int>(i % max_sieve_primes) + 1;
    const int most_primes = i == c.limit ? max_sieve_primes : fewest_primes;
    for (std::size_t s = 0; s < slices.size() && failures.more(); ++s) {
      for (int primes = fewest_primes; primes <= most_primes; ++primes) {
        const std::uint64_t bound = counted_bound(slices[s], run, i, primes);
        below_count_bound |= bound < collision::detail::count_bound_by_row(slices[s], c.limit, i);
        failures.expect(testing::AssertionResult(fullest[s] <= bound)
                        << "keys 0x" << std::hex << slices[s].key_first << "..0x" << slices[s].key_last << std::dec
                        << " after row " << i << ", " << primes << " primes: a cell holds " << fullest[s]
                        << " fractions, bound " << bound);
      }
    }
  }
  EXPECT_TRUE(below_count_bound) << "the counted bound is never below the estimated one: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(SmallBounds, CountedBoundHoldsAfterEveryRow,
                         testing::Values(walk_case{number_format::binary16, 300, 16},
                                         walk_case{number_format::bfloat16, 250, 16},
                                         walk_case{number_format::binary32, 4500, 64}),
                         walk_case_name);

// 4. The counted bound itself. -------------------------------------------------------------------

// Without sieving primes, the counted bound of a slice of one key is the lattice points of its
// closed cell with q <= Q = min(limit, floor(rows / low)) (lattice_bound.hpp, step 1): held
// against the literal count, Q found in integers from the oracle's boundary. Where the lower
// boundary is itself some p / q with q <= Q (a reachable i / j: p and q near the boundary's
// numerator and 2^shift, so only bounds past those reach one), a sum that forgot the points on
// the boundary would fall short; the cases that say so must hold such cells.
struct closed_cell_case {
  cell_window window;
  bool reaches_a_boundary;
};

std::string closed_cell_name(const testing::TestParamInfo<closed_cell_case>& info) {
  return window_name({info.param.window, info.index});
}

class CountedBoundIsTheClosedCellCount : public testing::TestWithParam<closed_cell_case> {};

TEST_P(CountedBoundIsTheClosedCellCount, OneKeySlicesWithoutSieving) {
  const cell_window w = GetParam().window;
  const oracle_format& shape = oracle_format_of(w.format);
  const std::uint32_t first = w.first_key != 0 ? w.first_key : oracle_key(1, w.limit, shape);
  const std::uint32_t last = w.keys != 0 ? first + w.keys - 1 : oracle_key(w.limit, 1, shape);
  const std::uint32_t row_counts[] = {w.limit, w.limit / 3 + 1, 7};
  const collision::detail::run_shape run = collision::detail::make_run_shape(w.format, w.limit, true);
  std::uint64_t cells_reaching_their_boundary = 0;
  failure_limit failures;
  for (std::uint32_t key = first; key <= last && failures.more(); ++key) {
    const dyadic low = boundary_below(key, shape);
    const dyadic high = boundary_below(key + 1, shape);
    for (const std::uint32_t rows : row_counts) {
      const u128 reach = (u128{rows} << low.shift) / low.numerator;  // floor(rows / low)
      const auto columns = static_cast<std::uint32_t>(std::min<u128>(reach, w.limit));
      const std::uint64_t literal = columns == 0 ? 0 : literal_lattice_counts(low, high, columns)[columns];
      for (std::uint64_t q = 1; q <= columns; ++q) {
        const std::uint64_t p = static_cast<std::uint64_t>((u128{low.numerator} * q) >> low.shift);
        if (p >= 1 && compare(p, q, low) == 0) {
          ++cells_reaching_their_boundary;
          break;
        }
      }
      planned_slice slice{};
      slice.key_first = key;
      slice.key_last = key;
      const std::uint64_t bound = counted_bound(slice, run, rows, 0);
      failures.expect(testing::AssertionResult(bound == literal)
                      << "key " << key << ", rows " << rows << ", q <= " << columns << ": counted bound "
                      << bound << ", the closed cell holds " << literal);
    }
  }
  if (GetParam().reaches_a_boundary) {
    EXPECT_GT(cells_reaching_their_boundary, 0u) << "no cell has a lattice point on its lower boundary";
  }
}

// Every cell of small bounds in the narrow formats; the cells about 1 at bounds past the first
// boundary's numerator (1 + 2^-11 = 2049 / 2048 in binary16, 257 / 256 in bfloat16), and at 2 and
// 4 in bfloat16; binary32's boundaries have 25 bits, out of reach of any bound a test can walk.
INSTANTIATE_TEST_SUITE_P(
    SmallBounds, CountedBoundIsTheClosedCellCount,
    testing::Values(closed_cell_case{{number_format::binary16, 300, 0, 0, 0}, false},
                    closed_cell_case{{number_format::bfloat16, 250, 0, 0, 0}, false},
                    closed_cell_case{{number_format::binary16, 3000, 0x3bf0, 48, 0}, true},
                    closed_cell_case{{number_format::bfloat16, 1200, 0x3f70, 48, 0}, true},
                    closed_cell_case{{number_format::bfloat16, 1200, 0x4000, 8, 0}, true},
                    closed_cell_case{{number_format::binary32, 3000, 0x3f7fff00, 512, 0}, false},
                    closed_cell_case{{number_format::binary32, 3000, 0x3fbfff00, 512, 0}, false}),
    closed_cell_name);

}  // namespace
}  // namespace collision_test
