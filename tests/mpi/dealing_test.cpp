// Checks the dealing's arithmetic by hand-worked cases: a queue's pace and lacks, rank 0's deals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "dealing.hpp"

namespace collision_mpi {
namespace {

using std::chrono::milliseconds;
using clock_point = queue_pace::clock::time_point;

void expect_request(const deal_request& got, double cost, std::uint64_t least, std::uint64_t most) {
  EXPECT_DOUBLE_EQ(got.cost, cost);
  EXPECT_EQ(got.least, least);
  EXPECT_EQ(got.most, most);
}

// Worked by hand from the rules in dealing.hpp: the horizon is 25 ms plus twice the answer's
// time; the pace is the highest of the last samples, each fading by a quarter, samples at least
// 2 ms apart.
TEST(QueuePaceFollowsItsThreads, HandWorkedTurns) {
  const clock_point t0 = clock_point{} + std::chrono::seconds(1);
  queue_pace pace;
  pace.start(t0);
  // No pace yet and an empty queue: a slice for each of 2 threads and one more, and nothing
  // counts as heavy.
  expect_request(pace.lacks(3, {}), 0, 3, 3);

  for (int n = 0; n < 10; ++n) pace.dealt(100);
  // 4 slices (400 pairs) taken in 10 ms: 400 slices and 40000 pairs a second.
  EXPECT_EQ(pace.follow(6, t0 + milliseconds(10)), 4u);
  EXPECT_DOUBLE_EQ(pace.slice_pace(), 400);
  EXPECT_DOUBLE_EQ(pace.cost_pace(), 40000);
  // Ahead: 25 ms, 10 slices and 1000 pairs; 6 queued (600 pairs) is more than half of 10 and
  // more than 3 in hand: nothing lacks.
  expect_request(pace.lacks(3, {}), 1000, 0, 0);

  // 1 ms later: too soon for a sample, the pace stands.
  EXPECT_EQ(pace.follow(6, t0 + milliseconds(11)), 0u);
  EXPECT_DOUBLE_EQ(pace.slice_pace(), 400);

  // 5 more taken 10 ms after the last sample: 500 slices a second, above 0.75 * 400.
  EXPECT_EQ(pace.follow(1, t0 + milliseconds(20)), 5u);
  EXPECT_DOUBLE_EQ(pace.slice_pace(), 500);
  EXPECT_DOUBLE_EQ(pace.cost_pace(), 50000);
  // An answer took 7 ms: ahead 39 ms, 19.5 slices and 1950 pairs. 1 queued: up to
  // ceil(19.5 - 1) = 19, and at least 3 - 1 = 2.
  expect_request(pace.lacks(3, milliseconds(7)), 1950, 2, 19);

  // Nothing taken in the next 10 ms: the pace fades by a quarter.
  EXPECT_EQ(pace.follow(1, t0 + milliseconds(30)), 0u);
  EXPECT_DOUBLE_EQ(pace.slice_pace(), 375);
  EXPECT_DOUBLE_EQ(pace.cost_pace(), 37500);

  // A heavy slice joins: 1000100 pairs queued cover the 937.5 ahead, so no slice is needed in
  // hand; 2 queued are fewer than half of 9.375, so up to ceil(7.375) = 8.
  pace.dealt(1e6);
  expect_request(pace.lacks(3, {}), 937.5, 0, 8);
  EXPECT_EQ(pace.size(), 2u);
}

TEST(PlanDealerDealsInPlanOrder, HeavySlicesAloneAndSharesShrink) {
  // Plan order 10..19; estimated costs, the missing ones light (raised to least_slice_cost).
  const std::map<std::uint64_t, double> estimated = {{10, 9000}, {11, 0}, {12, 2500}, {13, 2500}, {14, 100000}};
  const auto cost_of = [&](std::uint64_t slice) {
    const auto found = estimated.find(slice);
    return found == estimated.end() ? 10.0 : found->second;
  };
  plan_dealer plan({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 1);
  struct step {
    deal_request asked;
    std::vector<std::uint64_t> slices;
    std::vector<double> costs;
  };
  const step steps[] = {
      // 10 left, share 10 / 2 = 5. Slice 10 is heavy (9000 > 5000) and first: alone.
      {{5000, 1, 8}, {10}, {9000}},
      // 9 left, share 4. Slice 11 weighs 2000 at least; 14 is heavy and waits for the next.
      {{5000, 1, 8}, {11, 12, 13}, {2000, 2500, 2500}},
      // 6 left, share 3: nothing heavy below a million.
      {{1e6, 0, 100}, {14, 15, 16}, {100000, 2000, 2000}},
      // 3 left, share 1; but at least 2 asked.
      {{1e6, 2, 1}, {17, 18}, {2000, 2000}},
  };
  for (const step& s : steps) {
    std::vector<std::uint64_t> slices;
    std::vector<double> costs;
    plan.deal(s.asked, cost_of, slices, costs);
    EXPECT_EQ(slices, s.slices);
    EXPECT_EQ(costs, s.costs);
  }
  EXPECT_FALSE(plan.done());
  const std::span<const std::uint64_t> rest = plan.take_rest();
  EXPECT_EQ(std::vector<std::uint64_t>(rest.begin(), rest.end()), std::vector<std::uint64_t>{19});
  EXPECT_TRUE(plan.done());
}

TEST(PlanDealerDealsInPlanOrder, ShareDividesAmongRanks) {
  // 12 slices among 3 ranks: at most 12 / 6 = 2 at once, then 10 / 6 = 1, however many are asked.
  plan_dealer plan({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 3);
  std::vector<std::uint64_t> slices;
  std::vector<double> costs;
  plan.deal({1e9, 0, 50}, [](std::uint64_t) { return 0.0; }, slices, costs);
  EXPECT_EQ(slices, (std::vector<std::uint64_t>{0, 1}));
  plan.deal({1e9, 0, 50}, [](std::uint64_t) { return 0.0; }, slices, costs);
  EXPECT_EQ(slices, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(costs, (std::vector<double>{2000, 2000, 2000}));
}

}  // namespace
}  // namespace collision_mpi
