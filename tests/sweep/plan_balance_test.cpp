// Checks that the plan cuts the work finely enough for many machines: at the largest bound no
// slice holds more than 1% of the pairs, by an area computed here apart from the plan's estimate;
// and that the threads that share the making of a plan do not change it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "collision/number_format.hpp"
#include "plan/slice_plan.hpp"

namespace collision_test {
namespace {

// The area of { (i, j) in [0, n]^2 : i / j >= b }: the pairs whose quotient is at least b.
double area_at_or_above(double b, double n) { return b >= 1 ? n * n / (2 * b) : n * n * (1 - b / 2); }

TEST(PlanSharesWorkFinely, NoSliceHoldsOnePercentAtTheLargestBounds) {
  using collision::number_format;
  for (const std::uint32_t limit : {1000000u, 1u << 24}) {
    SCOPED_TRACE(limit);
    const auto slices = collision::detail::plan_run(collision::detail::make_run_shape(number_format::binary32, limit, true));
    const double n = limit;
    double total = 0;
    double heaviest = 0;
    for (const auto& s : slices) {
      const double area = area_at_or_above(s.lower_boundary, n) - area_at_or_above(s.upper_boundary, n);
      EXPECT_NEAR(s.estimated_pairs, area, 1e-6 * area + 1);
      total += area;
      heaviest = std::max(heaviest, area);
    }
    // The slices tile the square between the quotients 1/N and N.
    EXPECT_NEAR(total, n * n, 1e-6 * n * n);
    EXPECT_LE(heaviest, 0.01 * total);
  }
}

// A checkpoint file is resumed at any thread count, and every rank of a team makes its own plan.
TEST(PlanIndependentOfThreads, SameSlicesInTheSameOrder) {
  using collision::number_format;
  struct plan_case {
    number_format format;
    std::uint32_t limit;
  };
  for (const plan_case c : {plan_case{number_format::binary32, 100000}, plan_case{number_format::binary32, 1000000},
                            plan_case{number_format::bfloat16, 65536}}) {
    // Cut where bounds fall (pruned), and not (every pair visited): each shares its ranges
    // between helpers in its own proportion.
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.limit << (cut ? ", cut" : ", every pair"));
      const collision::detail::run_shape shape = collision::detail::make_run_shape(c.format, c.limit, cut);
      const auto alone = collision::detail::plan_run(shape, 0, 1);
      const auto shared = collision::detail::plan_run(shape, 0, 7);
      ASSERT_EQ(alone.size(), shared.size());
      for (std::size_t s = 0; s < alone.size(); ++s) {
        ASSERT_EQ(alone[s].key_first, shared[s].key_first) << "slice " << s;
        ASSERT_EQ(alone[s].key_last, shared[s].key_last) << "slice " << s;
        ASSERT_EQ(alone[s].count_bound, shared[s].count_bound) << "slice " << s;
      }
    }
  }
}

}  // namespace
}  // namespace collision_test
