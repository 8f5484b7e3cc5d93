// Checks that a slice swept alone offers, for every count, the first pair at which a literal walk reaches it.
//
// For a few slices of a bound's plan, above 1 and below, the literal walk here visits the
// slice's pairs in walk order (rows ascending, then columns), keeps those in lowest terms by
// std::gcd, rounds them by the integer oracle, and notes the pair at which the slice's highest
// count first reaches each k. The columns of a row are found by binary search with the oracle,
// whose key only falls as j grows. Each slice is then swept alone, with every instruction set the
// processor has, into an empty table, and every entry of that table is held against the literal
// one. The bound gives counts in the tens and rows for dozens of strips in the slices swept by
// columns, where the first pair for a count in a strip's own order (columns, then rows) is often
// not the first in walk order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "independent_figures.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/slice_plan.hpp"
#include "run/instruction_sets.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision_test {
namespace {

using namespace collision;
using namespace collision::detail;

std::uint64_t pair_code(std::uint32_t i, std::uint32_t j) { return (std::uint64_t{i} << 32) | j; }

std::string pair_text(std::uint64_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "%u/%u", static_cast<unsigned>(code >> 32), static_cast<unsigned>(code));
  return code == 0 ? "none" : text;
}

// For k = 1, 2, ...: the first pair in walk order at which a cell of the slice reaches k.
std::vector<std::uint64_t> literal_first_pairs(const planned_slice& s, std::uint32_t limit) {
  std::vector<std::uint32_t> counts(s.key_last - s.key_first + 1, 0);
  std::vector<std::uint64_t> first{0};
  for (std::uint32_t i = 1; i <= limit; ++i) {
    const std::uint32_t begin = first_column_at_most(i, s.key_last, limit, oracle_binary32);
    const std::uint32_t end =
        s.key_first == 0 ? limit + 1 : first_column_at_most(i, s.key_first - 1, limit, oracle_binary32);
    for (std::uint32_t j = begin; j < end; ++j) {
      if (std::gcd(i, j) != 1) continue;
      const std::uint32_t count = ++counts[oracle_key(i, j, oracle_binary32) - s.key_first];
      if (count == first.size()) first.push_back(pair_code(i, j));
    }
  }
  return first;
}

TEST(SliceOffersFirstPairs, EveryCountOfChosenSlicesAgainstALiteralWalk) {
  constexpr std::uint32_t limit = 20000;
  const number_format format = number_format::binary32;
  const std::vector<planned_slice> slices = plan_run(make_run_shape(format, limit, true));
  const prime_filter primes(limit);
  std::uint32_t widest = 0;
  for (const planned_slice& s : slices) widest = std::max(widest, s.key_last - s.key_first + 1);
  std::vector<std::uint64_t> counters(widest, 0);

  // The slices holding these values: near 1 on both sides, where counts are highest, and steeper
  // ones up to where rows hold a column or two.
  std::size_t counts_checked = 0;
  for (const double value : {0.3, 0.71, 1.01, 1.3, 1.9, 2.7, 5.5, 13.0, 37.0, 300.0}) {
    const auto holder = std::find_if(slices.begin(), slices.end(), [&](const planned_slice& s) {
      return s.lower_boundary < value && value < s.upper_boundary;
    });
    ASSERT_NE(holder, slices.end()) << value;
    const planned_slice& s = *holder;
    SCOPED_TRACE("the slice of " + std::to_string(value) + ", keys " + std::to_string(s.key_first) + ".." +
                 std::to_string(s.key_last));
    const std::vector<std::uint64_t> expected = literal_first_pairs(s, limit);
    const std::uint64_t highest = expected.size() - 1;
    for (const instruction_set_entry& k : instruction_sets()) {
      if (!k.supported()) continue;
      SCOPED_TRACE("instruction set " + std::string(k.name));
      record_table records(s.count_bound);
      const sweep_context context{make_run_shape(format, limit, false), &primes, &records, nullptr, nullptr};
      k.sweep(s, context, counters.data(), s.count_bound <= UINT16_MAX ? 2 : 8);
      EXPECT_EQ(records.highest(), highest);
      failure_limit failures;
      for (std::uint64_t count = 1; count <= highest && failures.more(); ++count) {
        ++counts_checked;
        failures.expect(testing::AssertionResult(records.pair_code(count) == expected[count])
                        << "count " << count << ": offered " << pair_text(records.pair_code(count))
                        << ", first in walk order " << pair_text(expected[count]));
      }
    }
  }
  // Counts in the tens: enough for strips to disagree with walk order if the walk let them.
  EXPECT_GT(counts_checked, 100u);
}

}  // namespace
}  // namespace collision_test
