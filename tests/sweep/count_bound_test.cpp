// Checks the pruning rule's count bound against the counts that cells really reach.
//
// In the narrow formats at small bounds every pair is walked literally, row by row, with the
// integer oracle's keys, and after each row every slice's fullest cell is held against the bound
// for that many rows. In binary32 each slice of a bound's plan is swept alone with every pair
// visited, and the fullest count it offers to an empty table is held against its bound. Both
// cases reach the sharper bound, not only the plain one: that is checked too, from 1 + w * q^2
// computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "format_names.hpp"
#include "kernels/slice_sweeper.hpp"
#include "literal_walk.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"
#include "run/instruction_sets.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::detail::count_bound_by_row;
using collision::detail::planned_slice;

std::vector<planned_slice> default_plan(std::uint32_t limit, number_format format) {
  return collision::detail::plan_run(collision::detail::make_run_shape(format, limit, true));
}

// The plain bound 1 + w * q^2, from the slice's boundaries alone.
std::uint64_t plain_bound(const planned_slice& s, std::uint32_t limit, std::uint32_t rows) {
  const double q = std::min<double>(limit, std::floor(rows / s.lower_boundary) + 1);
  return 1 + static_cast<std::uint64_t>(s.widest_cell * q * q);
}

struct narrow_case {
  number_format format;
  std::uint32_t limit;
};

std::string narrow_case_name(const testing::TestParamInfo<narrow_case>& info) {
  return std::string(format_name(info.param.format)) + "_" + std::to_string(info.param.limit);
}

class CountBoundHoldsAfterEveryRow : public testing::TestWithParam<narrow_case> {};

TEST_P(CountBoundHoldsAfterEveryRow, LiteralWalkOfANarrowFormat) {
  const auto [format, limit] = GetParam();
  std::vector<planned_slice> slices = default_plan(limit, format);
  std::sort(slices.begin(), slices.end(),
            [](const planned_slice& a, const planned_slice& b) { return a.key_first < b.key_first; });
  const auto slice_of = [&](std::uint32_t key) {
    const auto after = std::upper_bound(slices.begin(), slices.end(), key,
                                        [](std::uint32_t k, const planned_slice& s) { return k < s.key_first; });
    return static_cast<std::size_t>(after - slices.begin()) - 1;
  };
  const oracle_format& shape = oracle_format_of(format);
  std::vector<std::uint64_t> count_by_cell(slices.back().key_last - slices.front().key_first + 1, 0);
  std::vector<std::uint64_t> fullest(slices.size(), 0);
  failure_limit failures;
  bool sharper_somewhere = false;
  for (std::uint32_t i = 1; i <= limit && failures.more(); ++i) {
    for (std::uint32_t j = 1; j <= limit; ++j) {
      if (euclid_gcd(i, j) != 1) continue;
      const std::uint32_t key = oracle_key(i, j, shape);
      const std::size_t s = slice_of(key);
      ASSERT_LE(key, slices[s].key_last) << i << "/" << j;
      fullest[s] = std::max(fullest[s], ++count_by_cell[key - slices.front().key_first]);
    }
    for (std::size_t s = 0; s < slices.size() && failures.more(); ++s) {
      const std::uint64_t bound = count_bound_by_row(slices[s], limit, i);
      sharper_somewhere |= bound < plain_bound(slices[s], limit, i);
      failures.expect(testing::AssertionResult(fullest[s] <= bound)
                      << "keys " << slices[s].key_first << ".." << slices[s].key_last << " after row " << i
                      << ": a cell holds " << fullest[s] << " fractions, bound " << bound);
    }
  }
  EXPECT_TRUE(sharper_somewhere) << "no slice's bound is below 1 + w q^2: the case tests the plain bound alone";
}

// Bounds where w * q < 1 below 1 (so the sharper bound applies), and counts reach the tens.
INSTANTIATE_TEST_SUITE_P(SmallBounds, CountBoundHoldsAfterEveryRow,
                         testing::Values(narrow_case{number_format::binary16, 300},
                                         narrow_case{number_format::binary16, 1000},
                                         narrow_case{number_format::bfloat16, 100},
                                         narrow_case{number_format::bfloat16, 250}),
                         narrow_case_name);

TEST(CountBoundHoldsForEverySlice, Binary32Bound40000) {
  using namespace collision;
  using namespace collision::detail;
  constexpr std::uint32_t limit = 40000;
  const number_format format = number_format::binary32;
  const std::vector<planned_slice> slices = default_plan(limit, format);
  std::uint32_t widest = 0;
  for (const planned_slice& s : slices) widest = std::max(widest, s.key_last - s.key_first + 1);
  const prime_filter primes(limit);
  const slice_sweeper sweep = instruction_set_of(instruction_set::automatic)->sweep;
  std::vector<std::uint64_t> counters(widest, 0);
  failure_limit failures;
  std::size_t sharper = 0;
  for (const planned_slice& s : slices) {
    if (!failures.more()) break;
    // Room for counts well past the bound, so that a count above it would still be offered.
    record_table records(4 * s.count_bound + 8);
    const sweep_context context{collision::detail::make_run_shape(format, limit, false), &primes, &records, nullptr,
                                nullptr};
    sweep(s, context, counters.data(), 8);
    sharper += s.count_bound < plain_bound(s, limit, limit);
    failures.expect(testing::AssertionResult(records.highest() <= s.count_bound)
                    << "keys " << s.key_first << ".." << s.key_last << ": a cell holds " << records.highest()
                    << " fractions, bound " << s.count_bound);
  }
  EXPECT_GT(sharper, 0u) << "no slice's bound is below 1 + w q^2: the case tests the plain bound alone";
}

// last_row_needed takes a count k out of reach when the bound at k's row is below k, and with it
// every count down to that bound: sound only if the bound never falls as rows grow. At small
// bounds every row of every slice of the plan; at large ones the rows of a geometric ladder
// (each about 3% above the last) with their neighbours, and the last row.
TEST(CountBoundNeverFallsAsRowsGrow, EverySliceOfTheDefaultPlans) {
  struct plan_case {
    number_format format;
    std::uint32_t limit;
    bool every_row;
  };
  const plan_case cases[] = {
      {number_format::binary32, 10000, true},     {number_format::bfloat16, 3000, true},
      {number_format::binary16, 3000, true},      {number_format::binary32, 1000000, false},
      {number_format::bfloat16, 16777216, false}, {number_format::binary16, 65504, false},
  };
  failure_limit failures;
  for (const plan_case& c : cases) {
    std::vector<std::uint32_t> rows;
    if (c.every_row) {
      for (std::uint32_t r = 1; r <= c.limit; ++r) rows.push_back(r);
    } else {
      for (double r = 1; r < c.limit; r = std::ceil(r * 1.03)) {
        for (const double near : {r - 1, r, r + 1}) {
          if (near >= 1 && near <= c.limit) rows.push_back(static_cast<std::uint32_t>(near));
        }
      }
      rows.push_back(c.limit);
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    }
    std::size_t rises = 0;
    for (const planned_slice& s : default_plan(c.limit, c.format)) {
      if (!failures.more()) break;
      std::uint64_t before = count_bound_by_row(s, c.limit, rows.front());
      for (std::size_t n = 1; n < rows.size() && failures.more(); ++n) {
        const std::uint64_t bound = count_bound_by_row(s, c.limit, rows[n]);
        rises += bound > before;
        if (bound < before) {
          failures.expect(testing::AssertionFailure()
                          << format_name(c.format) << " at " << c.limit << ", keys " << s.key_first << ".."
                          << s.key_last << ": bound " << before << " at row " << rows[n - 1] << ", " << bound
                          << " at row " << rows[n]);
        }
        before = bound;
      }
    }
    // A bound that never moved would pass for any rule.
    EXPECT_GT(rises, 100u) << format_name(c.format) << " at " << c.limit;
  }
}

}  // namespace
}  // namespace collision_test
