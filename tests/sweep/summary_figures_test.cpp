// Checks the figures counted without visiting pairs: the empty keys against a literal walk, the
// reduced fractions against a sieve, and the whole figures against a sweep of every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "format_names.hpp"
#include "independent_figures.hpp"
#include "summary/fraction_counts.hpp"

namespace collision_test {
namespace {

using collision::number_format;

// The keys that hold a fraction, ascending, by the literal walk of every pair in lowest terms.
std::vector<std::uint32_t> literal_occupied_keys(std::uint32_t limit, const oracle_format& shape) {
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 1; i <= limit; ++i) {
    for (std::uint32_t j = 1; j <= limit; ++j) {
      if (std::gcd(i, j) == 1) keys.push_back(oracle_key(i, j, shape));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST(EmptyKeys, EveryKeyOfSmallBoundsAgainstALiteralWalk) {
  struct bound_case {
    number_format format;
    std::uint32_t limit;
    std::vector<std::uint32_t> piece_keys;  // the narrow formats have few keys: start at every one
  };
  const bound_case cases[] = {
      {number_format::binary32, 1, {1, 1u << 15}},       {number_format::binary32, 2, {4099, 1u << 15}},
      {number_format::binary32, 7, {4099, 1u << 15}},       {number_format::binary32, 300, {4099, 1u << 15}},
      {number_format::binary32, 1500, {1u << 15}},       {number_format::bfloat16, 1, {1, 1000}},
      {number_format::bfloat16, 23, {1, 3, 1000}},       {number_format::bfloat16, 300, {1, 3, 1000}},
      {number_format::bfloat16, 1500, {1, 7, 1000}},     {number_format::binary16, 1, {1, 1000}},
      {number_format::binary16, 53, {1, 3, 1000}},       {number_format::binary16, 700, {1, 5, 1000}},
      {number_format::binary16, 2000, {1, 1000}},
  };
  for (const bound_case& c : cases) {
    const oracle_format& shape = oracle_format_of(c.format);
    const std::uint32_t key_first = oracle_key(1, c.limit, shape);
    const std::uint32_t key_last = oracle_key(c.limit, 1, shape);
    const std::vector<std::uint32_t> occupied = literal_occupied_keys(c.limit, shape);
    for (const std::uint32_t piece_keys : c.piece_keys) {
      SCOPED_TRACE(format_name(c.format) + " limit " + std::to_string(c.limit) + ", pieces of " +
                   std::to_string(piece_keys) + " keys");
      // The runs hold no occupied key, and leave out as many keys as are occupied: they are the
      // other keys exactly.
      std::uint64_t previous_end = key_first;  // runs ascend and do not overlap
      std::uint64_t empty = 0;
      std::size_t wrong = 0;
      for (const auto& [first, last] :
           collision::detail::empty_key_runs(collision::detail::make_run_shape(c.format, c.limit, true),
                                             {key_first, key_last}, piece_keys)) {
        ASSERT_LE(previous_end, first);
        ASSERT_LE(first, last);
        ASSERT_LE(last, key_last);
        previous_end = std::uint64_t{last} + 1;
        empty += last - first + 1;
        const auto inside = std::lower_bound(occupied.begin(), occupied.end(), first);
        if (inside != occupied.end() && *inside <= last && ++wrong <= 5) {
          ADD_FAILURE() << "key " << *inside << " holds a fraction, but lies in the empty run " << first << " .. "
                        << last;
        }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(key_last - key_first + 1 - empty, occupied.size());
    }
  }
}

TEST(ReducedFractions, AgainstASieve) {
  std::vector<std::uint32_t> limits(300);
  std::iota(limits.begin(), limits.end(), 1u);
  for (const std::uint32_t large : {4096u, 65504u, 100000u, 1u << 20, 1000003u}) limits.push_back(large);
  for (const std::uint32_t limit : limits) {
    EXPECT_EQ(collision::detail::reduced_fraction_count(limit), coprime_pair_count(limit)) << "limit " << limit;
  }
}

// The walk's distinct quotients as sweeps of every pair counted them (the summaries of runs at
// those bounds), on any number of threads.
TEST(DistinctQuotients, KnownBinary32Figures) {
  for (const unsigned threads : {1u, 3u}) {
    for (const auto& [limit, distinct] : {std::pair{100000u, 150945041u}, std::pair{300000u, 204112941u}}) {
      const collision::detail::run_shape run = collision::detail::make_run_shape(number_format::binary32, limit, true);
      EXPECT_EQ(collision::detail::distinct_quotient_count(run, threads), distinct) << limit;
    }
  }
}

// Every figure of a pruned run that counts its figures apart equals that of a run visiting every
// pair, but the pairs visited, which a pruned run visits fewer of.
void expect_same_figures_as_every_pair(number_format format, std::uint32_t limit) {
  SCOPED_TRACE(format_name(format) + " limit " + std::to_string(limit));
  collision::sweep_options every_pair;
  every_pair.format = format;
  every_pair.limit = limit;
  every_pair.threads = 2;
  every_pair.visit_every_pair = true;
  collision::sweep_options counted = every_pair;
  counted.visit_every_pair = false;
  counted.take_figures = true;
  const collision::sweep_result expected = collision::run_sweep(every_pair);
  const collision::sweep_result result = collision::run_sweep(counted);
  ASSERT_TRUE(expected.figures && result.figures);
  const collision::sweep_figures& e = *expected.figures;
  const collision::sweep_figures& r = *result.figures;
  EXPECT_EQ(e.pairs_visited, std::uint64_t{limit} * limit);
  EXPECT_LE(r.pairs_visited, e.pairs_visited);
  EXPECT_EQ(r.reduced_fractions, e.reduced_fractions);
  EXPECT_EQ(r.distinct_quotients, e.distinct_quotients);
  EXPECT_EQ(r.highest_count, e.highest_count);
  EXPECT_EQ(r.quotient_key, e.quotient_key);
  EXPECT_EQ(r.first_fraction, e.first_fraction);
  EXPECT_EQ(r.last_fraction, e.last_fraction);
}

TEST(CountedFigures, SameAsEveryPairAtSmallBounds) {
  const std::pair<number_format, std::uint32_t> cases[] = {
      {number_format::binary32, 1},     {number_format::binary32, 2},     {number_format::binary32, 4163},
      {number_format::binary32, 12345}, {number_format::binary32, 40000}, {number_format::bfloat16, 1},
      {number_format::bfloat16, 23},    {number_format::bfloat16, 777},   {number_format::bfloat16, 20000},
      {number_format::binary16, 1},     {number_format::binary16, 53},    {number_format::binary16, 4000},
      {number_format::binary16, 20000},
  };
  for (const auto& [format, limit] : cases) expect_same_figures_as_every_pair(format, limit);
}

// The narrow formats at their default bounds, and binary16 at its largest: its top binade and
// subnormals all in use.
TEST(CountedFiguresSlow, SameAsEveryPairAtDefaultBounds) {
  expect_same_figures_as_every_pair(number_format::bfloat16, 100000);
  expect_same_figures_as_every_pair(number_format::binary16, 65504);
}

}  // namespace
}  // namespace collision_test
