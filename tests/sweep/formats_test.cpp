// Checks every named format and rounding direction, and formats given by parameters, against the
// oracle written from the formats' descriptions alone: the parameters, the keys, the lines of
// whole sweeps (pruned and every pair), and the census.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "format_oracle.hpp"
#include "library_rounding.hpp"
#include "key_decoding.hpp"
#include "plan/slice_plan.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::rounding_direction;

number_format library_format(const described_format& f) {
  const std::optional<number_format> format = collision::parse_format(f.name);
  EXPECT_TRUE(format.has_value()) << f.name;
  return format.value_or(number_format::binary32);
}

std::string oracle_lines_text(const std::vector<oracle_line>& lines) {
  std::string text;
  for (const oracle_line& l : lines) {
    text += std::to_string(l.count) + " " + std::to_string(l.numerator) + " " + std::to_string(l.denominator) + "\n";
  }
  return text;
}

std::string library_lines_text(const collision::record_lines& lines) {
  std::string text;
  for (const collision::record_line l : lines) {
    text += std::to_string(l.count) + " " + std::to_string(l.numerator) + " " + std::to_string(l.denominator) + "\n";
  }
  return text;
}

// The largest finite values of the OCP element formats' tables, and those of the IEEE-style
// formats, (2 - 2^-Y) * 2^bias, as literal numbers.
TEST(FormatParameters, AgreeWithTheDescriptions) {
  struct expected_format {
    const char* name;
    double largest_finite;
    std::uint32_t max_limit;
  };
  const expected_format cases[] = {
      {"binary32", 0x1.fffffep127, 16777216}, {"bfloat16", 0x1.fep127, 16777216}, {"binary16", 65504, 65504},
      {"tf32", 0x1.ffcp127, 16777216},        {"fp8-e4m3", 448, 448},             {"fp8-e5m2", 57344, 57344},
      {"fp6-e3m2", 28, 28},                   {"fp6-e2m3", 7.5, 7},               {"fp4-e2m1", 6, 6},
      {"e3m4", 15.5, 15},                     {"e6m9", 0x1.ff8p31, 16777216},     {"e8m15", 0x1.fffep127, 16777216},
      {"e2m1", 3, 3},                         {"e5m10", 65504, 65504},
  };
  for (const expected_format& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<number_format> format = collision::parse_format(c.name);
    ASSERT_TRUE(format.has_value());
    const collision::format_info& f = collision::info(*format);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.largest_finite, c.largest_finite);
    EXPECT_EQ(f.max_limit, c.max_limit);
    EXPECT_GE(f.default_limit, 1u);
    EXPECT_LE(f.default_limit, f.max_limit);
    // The value of the largest finite key, as the description places it.
    for (const described_format& d : described_formats()) {
      if (d.name != c.name) continue;
      EXPECT_EQ(collision::key_value(largest_finite_key(d), *format), c.largest_finite);
      EXPECT_EQ(oracle_max_limit(d), c.max_limit);
      EXPECT_EQ(f.precision, d.fraction_bits + 1);
      EXPECT_EQ(f.min_exponent, 1 - oracle_bias(d));
    }
  }
  // Names that are not formats.
  for (const char* name : {"", "e1m3", "e9m3", "e4m0", "e4m24", "e04m3", "e4m03", "E4M3", "e4m3x", "fp8", "binary64",
                           "e4m", "em3", "e+4m3"}) {
    EXPECT_FALSE(collision::parse_format(name).has_value()) << name;
  }
  EXPECT_EQ(collision::parse_rounding("downward"), rounding_direction::toward_zero);
  EXPECT_FALSE(collision::parse_rounding("nearest").has_value());
}

// Every key the library rounds a quotient to is the oracle's, in every direction: all pairs of a
// small square, and pairs spread over the whole range.
TEST(FormatRounding, KeysEqualTheOracle) {
  for (const described_format& d : described_formats()) {
    const number_format format = library_format(d);
    const std::uint32_t limit = oracle_max_limit(d);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(limit, 64); ++i) {
      for (std::uint32_t j = 1; j <= std::min<std::uint32_t>(limit, 64); ++j) pairs.emplace_back(i, j);
    }
    std::uint64_t state = 12345;
    for (int n = 0; n < 20000; ++n) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const auto i = static_cast<std::uint32_t>((state >> 33) % limit) + 1;
      const auto j = static_cast<std::uint32_t>((state >> 7) % limit) + 1;
      pairs.emplace_back(i, j);
      pairs.emplace_back(i, limit);
      pairs.emplace_back(limit, j);
    }
    for (const oracle_rounding r : oracle_roundings) {
      SCOPED_TRACE(d.name + " " + oracle_rounding_name(r));
      int failures = 0;
      for (const auto& [i, j] : pairs) {
        const std::uint32_t expected = described_key(i, j, d, r);
        const std::uint32_t got = collision::rounded_key(i, j, format, library_rounding(r));
        if (got != expected && ++failures <= 5) {
          ADD_FAILURE() << i << "/" << j << ": " << hex_text(got) << " instead of " << hex_text(expected);
        }
      }
    }
  }
}

// One test a format, so that each runs apart (and in parallel) under the slower builds.
class FormatPlan : public ::testing::TestWithParam<described_format> {};
class FormatSweeps : public ::testing::TestWithParam<described_format> {};
class FormatSweepsSlow : public ::testing::TestWithParam<described_format> {};

std::string format_test_name(const ::testing::TestParamInfo<described_format>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Every quotient lands in the slice whose keys hold the oracle's key for it, and in no other: the
// slices' edges and which side of them a tie or a value of the format falls on, for every pair of
// a bound, in every format and direction, with slices of 16 keys so that edges are many.
TEST_P(FormatPlan, SliceEdgesHoldExactlyTheirKeys) {
  {
    const described_format& d = GetParam();
    const number_format format = library_format(d);
    const std::uint32_t limit = std::min<std::uint32_t>(oracle_max_limit(d), 200);
    for (const oracle_rounding r : oracle_roundings) {
      SCOPED_TRACE(d.name + " " + oracle_rounding_name(r) + " limit " + std::to_string(limit));
      const auto shape = collision::detail::make_run_shape(format, limit, false, library_rounding(r));
      std::vector<collision::detail::planned_slice> slices = collision::detail::plan_run(shape, 16);
      std::sort(slices.begin(), slices.end(), [](const auto& a, const auto& b) { return a.key_first < b.key_first; });
      const auto holds = [](const collision::detail::planned_slice& s, std::uint32_t i, std::uint32_t j) {
        // j * edge is exact: the comparisons are those of i/j with the edges.
        const double row = i;
        const double low = j * s.lower_boundary;
        const double high = j * s.upper_boundary;
        return (row > low || (row == low && s.lower_tie_inside)) && (row < high || (row == high && s.upper_tie_inside));
      };
      int failures = 0;
      for (std::uint32_t i = 1; i <= limit; ++i) {
        for (std::uint32_t j = 1; j <= limit; ++j) {
          const std::uint32_t key = described_key(i, j, d, r);
          const auto at = std::upper_bound(slices.begin(), slices.end(), key,
                                           [](std::uint32_t k, const auto& s) { return k < s.key_first; });
          ASSERT_NE(at, slices.begin());
          const auto slice = at - 1;
          ASSERT_LE(key, slice->key_last);
          const bool inside = holds(*slice, i, j);
          const bool below = slice != slices.begin() && holds(*(slice - 1), i, j);
          const bool above = at != slices.end() && holds(*at, i, j);
          if ((!inside || below || above) && ++failures <= 5) {
            ADD_FAILURE() << i << "/" << j << " (key " << hex_text(key) << "): in its slice " << inside
                          << ", in the one below " << below << ", in the one above " << above;
          }
        }
      }
    }
  }
}

// The bounds each format is swept at: small ones, where ties and the top of the range matter,
// the largest where the format's range is small, and a larger one where the walk is affordable.
std::vector<std::uint32_t> bounds_for(const described_format& d) {
  std::vector<std::uint32_t> bounds;
  const std::uint32_t largest = oracle_max_limit(d);
  for (const std::uint32_t n : {3u, 6u, 7u, 15u, 28u, 60u, 200u, 448u, 700u}) {
    if (n <= largest) bounds.push_back(n);
  }
  if (largest <= 700 && bounds.back() != largest) bounds.push_back(largest);
  return bounds;
}

// The lines of whole sweeps equal the oracle's literal walk, pruned and with every pair visited,
// and the census of every value equals the walk's, taken by the slices of every pair and counted
// apart from the walk.
TEST_P(FormatSweeps, LinesAndCensusEqualTheOracleWalk) {
  {
    const described_format& d = GetParam();
    const number_format format = library_format(d);
    for (const oracle_rounding r : oracle_roundings) {
      for (const std::uint32_t limit : bounds_for(d)) {
        SCOPED_TRACE(d.name + " " + oracle_rounding_name(r) + " limit " + std::to_string(limit));
        const oracle_walk_result expected = oracle_walk(limit, d, r);
        collision::sweep_options options;
        options.format = format;
        options.rounding = library_rounding(r);
        options.limit = limit;
        options.threads = 2;
        const collision::sweep_result pruned = collision::run_sweep(options);
        EXPECT_EQ(library_lines_text(pruned.records), oracle_lines_text(expected.lines));
        options.visit_every_pair = true;
        options.take_census = true;
        const collision::sweep_result every = collision::run_sweep(options);
        EXPECT_EQ(library_lines_text(every.records), oracle_lines_text(expected.lines));
        ASSERT_TRUE(every.census.has_value());
        std::map<std::uint64_t, std::uint64_t> values_by_count;
        for (const auto& [key, count] : expected.count_by_key) ++values_by_count[count];
        std::vector<collision::count_frequency> histogram;
        for (const auto& [count, values] : values_by_count) histogram.push_back({count, values});
        EXPECT_EQ(every.census->histogram, histogram);
        // The profile's stretches hold 2^max(0, Y - 7) keys each, from the smallest quotient's
        // key to the largest's.
        const int bits = std::max(0, d.fraction_bits - 7);
        const std::uint32_t key_first = described_key(1, limit, d, r);
        const std::uint32_t key_last = described_key(limit, 1, d, r);
        std::vector<collision::stretch_figures> profile;
        for (std::uint64_t stretch = key_first >> bits; stretch <= key_last >> bits; ++stretch) {
          collision::stretch_figures s{};
          s.key_first = static_cast<std::uint32_t>(std::max<std::uint64_t>(key_first, stretch << bits));
          s.key_last = static_cast<std::uint32_t>(std::min<std::uint64_t>(key_last, ((stretch + 1) << bits) - 1));
          for (auto it = expected.count_by_key.lower_bound(s.key_first);
               it != expected.count_by_key.end() && it->first <= s.key_last; ++it) {
            s.fractions += it->second;
            s.values += 1;
            s.highest_count = std::max(s.highest_count, it->second);
          }
          profile.push_back(s);
        }
        EXPECT_EQ(every.census->profile, profile);
        // The census counted apart from the walk, without visiting every pair, is the same.
        collision::sweep_options counted_apart = options;
        counted_apart.visit_every_pair = false;
        const collision::sweep_result lattice = collision::run_sweep(counted_apart);
        ASSERT_TRUE(lattice.census.has_value());
        EXPECT_EQ(lattice.census->histogram, histogram);
        EXPECT_EQ(lattice.census->profile, profile);
        // The figures counted apart from the walk, pruned, against the walk's.
        ASSERT_TRUE(every.figures.has_value());
        options.visit_every_pair = false;
        options.take_census = false;
        options.take_figures = true;
        const collision::sweep_result counted = collision::run_sweep(options);
        ASSERT_TRUE(counted.figures.has_value());
        EXPECT_EQ(counted.figures->distinct_quotients, expected.count_by_key.size());
        EXPECT_EQ(counted.figures->reduced_fractions, every.figures->reduced_fractions);
        EXPECT_EQ(counted.figures->highest_count, every.figures->highest_count);
        EXPECT_EQ(counted.figures->quotient_key, every.figures->quotient_key);
        EXPECT_EQ(counted.figures->first_fraction.numerator, every.figures->first_fraction.numerator);
        EXPECT_EQ(counted.figures->first_fraction.denominator, every.figures->first_fraction.denominator);
      }
    }
  }
}

// At larger bounds, where the oracle's walk would take too long, the pruned sweep gives the lines
// of the sweep of every pair, and the figures counted apart from the walk give its figures.
TEST_P(FormatSweepsSlow, PrunedEqualsEveryPairAtLargerBounds) {
  {
    const described_format& d = GetParam();
    const number_format format = library_format(d);
    const std::uint32_t limit = std::min<std::uint32_t>(oracle_max_limit(d), 20000);
    for (const oracle_rounding r : oracle_roundings) {
      SCOPED_TRACE(d.name + " " + oracle_rounding_name(r) + " limit " + std::to_string(limit));
      collision::sweep_options options;
      options.format = format;
      options.rounding = library_rounding(r);
      options.limit = limit;
      options.take_figures = true;
      const collision::sweep_result pruned = collision::run_sweep(options);
      options.visit_every_pair = true;
      const collision::sweep_result every = collision::run_sweep(options);
      EXPECT_EQ(library_lines_text(pruned.records), library_lines_text(every.records));
      ASSERT_TRUE(pruned.figures.has_value() && every.figures.has_value());
      EXPECT_EQ(pruned.figures->reduced_fractions, every.figures->reduced_fractions);
      EXPECT_EQ(pruned.figures->distinct_quotients, every.figures->distinct_quotients);
      EXPECT_EQ(pruned.figures->highest_count, every.figures->highest_count);
      EXPECT_EQ(pruned.figures->quotient_key, every.figures->quotient_key);
      EXPECT_EQ(pruned.figures->first_fraction.numerator, every.figures->first_fraction.numerator);
      EXPECT_EQ(pruned.figures->last_fraction.numerator, every.figures->last_fraction.numerator);
      // A pruned run never visits more pairs; at the bounds where the walk is long it visits
      // fewer. At the tiny ranges' bounds (6, 7, 15, 28) whether a slice is cut short at all
      // depends on when the threads see each other's records, so only the first holds there.
      EXPECT_LE(pruned.figures->pairs_visited, every.figures->pairs_visited);
      if (limit >= 1000) {
        EXPECT_LT(pruned.figures->pairs_visited, every.figures->pairs_visited);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatPlan, ::testing::ValuesIn(described_formats()), format_test_name);
INSTANTIATE_TEST_SUITE_P(Formats, FormatSweeps, ::testing::ValuesIn(described_formats()), format_test_name);
INSTANTIATE_TEST_SUITE_P(Formats, FormatSweepsSlow, ::testing::ValuesIn(described_formats()), format_test_name);

}  // namespace
}  // namespace collision_test
