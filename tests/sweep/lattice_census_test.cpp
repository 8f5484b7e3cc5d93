// Checks the census counted by Möbius inversion against literal walks and against the census of a sweep that visits every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "census/lattice_census.hpp"
#include "census/run_census.hpp"
#include "collision/sweep.hpp"
#include "collision/value_census.hpp"
#include "format_oracle.hpp"
#include "library_rounding.hpp"
#include "key_decoding.hpp"
#include "literal_walk.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::rounding_direction;

// A format as the command line names it, a bound, and a rounding direction.
struct bound_case {
  std::string format_name;
  std::uint32_t limit;
  oracle_rounding rounding = oracle_rounding::nearest_even;

  const described_format& described() const {
    for (const described_format& d : described_formats()) {
      if (d.name == format_name) return d;
    }
    throw std::invalid_argument("no such format: " + format_name);
  }
  number_format format() const { return collision::parse_format(format_name).value(); }
  rounding_direction library_rounding() const { return collision_test::library_rounding(rounding); }
};

std::string case_name(const testing::TestParamInfo<bound_case>& info) {
  std::string name = info.param.format_name + "_" + std::to_string(info.param.limit) + "_" +
                     oracle_rounding_name(info.param.rounding);
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

constexpr oracle_rounding away = oracle_rounding::nearest_away;
constexpr oracle_rounding toward_zero = oracle_rounding::toward_zero;
constexpr oracle_rounding upward = oracle_rounding::upward;

// Every reduced fraction's key, its count, and its first and last fraction in walk order, walked
// literally with the oracle written from the formats' descriptions.
struct literal_value {
  std::uint64_t count = 0;
  collision::fraction first{};
  collision::fraction last{};
};
std::map<std::uint32_t, literal_value> literal_values(const bound_case& c) {
  std::map<std::uint32_t, literal_value> values;
  for (std::uint32_t i = 1; i <= c.limit; ++i) {
    for (std::uint32_t j = 1; j <= c.limit; ++j) {
      if (euclid_gcd(i, j) != 1) continue;
      literal_value& v = values[described_key(i, j, c.described(), c.rounding)];
      if (v.count++ == 0) v.first = {i, j};
      v.last = {i, j};
    }
  }
  return values;
}

// The key runs a test counts at every split: the whole range in the narrow formats; in binary32,
// whose binades hold 2^23 keys, runs around the values where the fractions crowd or thin out.
std::vector<std::pair<std::uint32_t, std::uint32_t>> key_runs(const bound_case& c) {
  const std::uint32_t limit = c.limit;
  const auto key_of = [&](std::uint32_t i, std::uint32_t j) { return described_key(i, j, c.described(), c.rounding); };
  const std::uint32_t first = key_of(1, limit);
  const std::uint32_t last = key_of(limit, 1);
  if (c.described().fraction_bits < 16) return {{first, last}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  const auto around = [&](std::uint32_t i, std::uint32_t j) {
    const std::uint32_t key = key_of(i, j);
    runs.push_back({std::max(first, key - 700), std::min(last, key + 700)});
  };
  around(1, limit);
  around(limit, 1);
  around(1, 1);
  around(1, 3);
  around(2, 1);
  around(limit / 2 + 1, limit);
  around(limit, limit / 3 + 1);
  return runs;
}

class LatticeCensusCountsEveryKeyAtEverySplit : public testing::TestWithParam<bound_case> {};

// Each split of the sum (floor sums for d <= D, the pass over pairs for the rest) gives every
// key's literal count: the pass alone (0), a few of each, and floor sums alone (the bound).
TEST_P(LatticeCensusCountsEveryKeyAtEverySplit, AgainstTheLiteralWalk) {
  const bound_case& c = GetParam();
  const std::uint32_t limit = c.limit;
  const std::map<std::uint32_t, literal_value> literal = literal_values(c);
  const collision::detail::lattice_census census(
      collision::detail::make_run_shape(c.format(), limit, true, c.library_rounding()));
  std::vector<std::uint32_t> splits{0, 1, 2, 3, 6, limit};
  for (const auto& [key_first, key_last] : key_runs(c)) {
    for (const std::uint32_t split : splits) {
      if (split > 6 && split < limit) continue;
      std::vector<std::uint64_t> counts;
      // Runs are cut at binades, as the census cuts its pieces.
      const int fraction_bits = c.described().fraction_bits;
      for (std::uint32_t key = key_first; key <= key_last;) {
        const std::uint32_t binade_last = std::min(key_last, (((key >> fraction_bits) + 1) << fraction_bits) - 1);
        census.count_keys(key, binade_last, split, counts);
        for (std::uint32_t k = key; k <= binade_last; ++k) {
          const auto found = literal.find(k);
          const std::uint64_t expected = found == literal.end() ? 0 : found->second.count;
          ASSERT_EQ(counts[k - key], expected) << "key " << hex_text(k) << ", split " << split;
        }
        key = binade_last + 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, LatticeCensusCountsEveryKeyAtEverySplit,
    testing::Values(bound_case{"binary32", 1}, bound_case{"binary32", 2}, bound_case{"binary32", 97},
                    bound_case{"binary32", 640}, bound_case{"binary32", 640, away},
                    bound_case{"binary32", 640, toward_zero}, bound_case{"binary32", 640, upward},
                    bound_case{"bfloat16", 1}, bound_case{"bfloat16", 60},
                    // Ties: 257/256 lies on bfloat16's boundary between 1 and 1 + 2^-7, 2049/2048 on
                    // binary16's between 1 and 1 + 2^-10 (no binary32 midpoint is a fraction of
                    // bounded terms: its odd numerator has 25 bits). In the directed modes every
                    // value is an edge, and fractions land on them.
                    bound_case{"bfloat16", 300}, bound_case{"bfloat16", 300, away},
                    bound_case{"bfloat16", 300, toward_zero}, bound_case{"bfloat16", 300, upward},
                    bound_case{"binary16", 40}, bound_case{"binary16", 2100}, bound_case{"binary16", 2100, upward},
                    bound_case{"fp8-e4m3", 448}, bound_case{"fp8-e4m3", 448, away},
                    bound_case{"fp8-e4m3", 448, toward_zero}, bound_case{"fp8-e4m3", 448, upward},
                    bound_case{"fp4-e2m1", 6, toward_zero}, bound_case{"fp4-e2m1", 6, upward},
                    bound_case{"fp6-e2m3", 7}, bound_case{"e3m4", 15, toward_zero}),
    case_name);

class LatticeCensusEqualsEveryPair : public testing::TestWithParam<bound_case> {};

collision::sweep_result census_run(const bound_case& c, bool every_pair) {
  collision::sweep_options options;
  options.format = c.format();
  options.rounding = c.library_rounding();
  options.limit = c.limit;
  options.threads = 3;
  options.take_census = true;
  options.visit_every_pair = every_pair;
  return collision::run_sweep(options);
}

// The files of the census counted apart are those of a sweep that visits every pair, byte for
// byte, with the record lines alongside or without them.
void expect_census_of_every_pair(const bound_case& c) {
  const number_format format = c.format();
  const std::uint32_t limit = c.limit;
  const collision::sweep_result every_pair = census_run(c, true);
  const collision::sweep_result counted = census_run(c, false);
  ASSERT_TRUE(every_pair.census && counted.census);
  EXPECT_EQ(collision::histogram_text(*counted.census),
            collision::histogram_text(*every_pair.census));
  EXPECT_EQ(collision::profile_text(*counted.census),
            collision::profile_text(*every_pair.census));
  EXPECT_TRUE(std::equal(counted.records.begin(), counted.records.end(), every_pair.records.begin(),
                         every_pair.records.end()));
  collision::sweep_options alone;
  alone.format = format;
  alone.rounding = c.library_rounding();
  alone.limit = limit;
  alone.threads = 2;
  alone.take_census = true;
  alone.make_lines = false;
  const collision::sweep_result census_only = collision::run_sweep(alone);
  ASSERT_TRUE(census_only.complete && census_only.census);
  EXPECT_TRUE(census_only.records.empty());
  EXPECT_EQ(collision::histogram_text(*census_only.census),
            collision::histogram_text(*every_pair.census));
  EXPECT_EQ(collision::profile_text(*census_only.census),
            collision::profile_text(*every_pair.census));
}

TEST_P(LatticeCensusEqualsEveryPair, ByteForByte) { expect_census_of_every_pair(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Bounds, LatticeCensusEqualsEveryPair,
    testing::Values(bound_case{"binary32", 1}, bound_case{"binary32", 3}, bound_case{"binary32", 61},
                    bound_case{"binary32", 1000}, bound_case{"binary32", 4163}, bound_case{"binary32", 5003},
                    bound_case{"binary32", 3001, toward_zero}, bound_case{"bfloat16", 1}, bound_case{"bfloat16", 23},
                    bound_case{"bfloat16", 257}, bound_case{"bfloat16", 1500}, bound_case{"bfloat16", 1500, away},
                    bound_case{"bfloat16", 1500, toward_zero}, bound_case{"bfloat16", 1500, upward},
                    bound_case{"bfloat16", 9001}, bound_case{"binary16", 2}, bound_case{"binary16", 53},
                    bound_case{"binary16", 2049}, bound_case{"binary16", 4500}, bound_case{"binary16", 4500, upward},
                    bound_case{"tf32", 3000}, bound_case{"fp8-e4m3", 448}, bound_case{"fp8-e5m2", 2000, away},
                    bound_case{"fp6-e3m2", 28, upward}),
    case_name);

// The same at larger bounds: the narrow formats' defaults, binary32 at 10^5 and 300000 and at two
// odd bounds. Minutes of every-pair sweeping.
class LatticeCensusEqualsEveryPairSlow : public testing::TestWithParam<bound_case> {};
TEST_P(LatticeCensusEqualsEveryPairSlow, ByteForByte) { expect_census_of_every_pair(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Bounds, LatticeCensusEqualsEveryPairSlow,
    testing::Values(bound_case{"bfloat16", 100000}, bound_case{"binary16", 65504}, bound_case{"binary32", 100000},
                    bound_case{"binary32", 77777}, bound_case{"binary32", 300000}, bound_case{"binary32", 196613},
                    bound_case{"binary32", 100000, upward}, bound_case{"fp8-e5m2", 57344}),
    case_name);

class ValueFractionsMatchTheLiteralWalk : public testing::TestWithParam<bound_case> {};

// One value's count, first and last fraction: for every key in the narrow formats, every
// eleventh in binary32, and the keys that hold none at the range's ends.
TEST_P(ValueFractionsMatchTheLiteralWalk, ForEveryValueTried) {
  const bound_case& c = GetParam();
  const number_format format = c.format();
  const std::uint32_t limit = c.limit;
  const std::map<std::uint32_t, literal_value> literal = literal_values(c);
  std::size_t n = 0;
  for (const auto& [key, expected] : literal) {
    if (c.described().fraction_bits >= 16 && n++ % 11 != 0) continue;
    const collision::value_fractions share = collision::fractions_on_value(format, limit, key, c.library_rounding());
    EXPECT_EQ(share.count, expected.count) << hex_text(key);
    EXPECT_EQ(share.first, expected.first) << hex_text(key);
    EXPECT_EQ(share.last, expected.last) << hex_text(key);
  }
  const std::uint32_t below = literal.begin()->first - 1;
  const std::uint32_t above = literal.rbegin()->first + 1;
  for (const std::uint32_t key : {below, above}) {
    if (key == 0 || !(collision::key_value(key, format) <= collision::info(format).largest_finite)) continue;
    const collision::value_fractions share = collision::fractions_on_value(format, limit, key, c.library_rounding());
    EXPECT_EQ(share, (collision::value_fractions{key, 0, {0, 0}, {0, 0}})) << hex_text(key);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, ValueFractionsMatchTheLiteralWalk,
                         testing::Values(bound_case{"binary32", 1}, bound_case{"binary32", 700},
                                         bound_case{"binary32", 700, upward}, bound_case{"bfloat16", 1},
                                         bound_case{"bfloat16", 900}, bound_case{"bfloat16", 900, away},
                                         bound_case{"binary16", 2300}, bound_case{"fp8-e4m3", 448, toward_zero},
                                         bound_case{"e3m4", 15, upward}),
                         case_name);

TEST(ValueFractions, RefusesWhatIsNoValueOrBound) {
  EXPECT_THROW(collision::fractions_on_value(number_format::binary32, 0, 0x3f800000), std::invalid_argument);
  EXPECT_THROW(collision::fractions_on_value(number_format::binary16, 65505, 0x3c00), std::invalid_argument);
  EXPECT_THROW(collision::fractions_on_value(number_format::binary32, 10, 0), std::invalid_argument);
  EXPECT_THROW(collision::fractions_on_value(number_format::binary32, 10, 0x7f800000), std::invalid_argument);
  EXPECT_THROW(collision::fractions_on_value(number_format::binary16, 10, 0x7c00), std::invalid_argument);
}

TEST(ValueKeys, KeyAtOrBelowFindsTheValueOrTheOneUnder) {
  EXPECT_EQ(collision::key_at_or_below(1.0, number_format::binary32), 0x3f800000u);
  EXPECT_EQ(collision::key_at_or_below(0x1.000001p+0, number_format::binary32), 0x3f800000u);
  EXPECT_EQ(collision::key_at_or_below(0x1.fffffffp-1, number_format::binary32), 0x3f7fffffu);
  EXPECT_EQ(collision::key_at_or_below(0x1p-149, number_format::binary32), 1u);
  EXPECT_EQ(collision::key_at_or_below(0x1p-150, number_format::binary32), std::nullopt);
  EXPECT_EQ(collision::key_at_or_below(1e300, number_format::binary16), 0x7bffu);
  EXPECT_EQ(collision::key_at_or_below(0x1.02p+0, number_format::bfloat16), 0x3f81u);
  EXPECT_EQ(collision::key_at_or_below(0x1p-24, number_format::binary16), 1u);
}

// Mertens' function at the quotients floor(N / k), against a plain sieve.
TEST(MertensQuotients, MatchASieve) {
  for (const std::uint32_t limit : {1u, 2u, 10u, 1000u, 123457u}) {
    std::vector<int> mu(limit + 1, 1);
    std::vector<bool> composite(limit + 1, false);
    for (std::uint32_t p = 2; p <= limit; ++p) {
      if (composite[p]) continue;
      for (std::uint64_t m = p; m <= limit; m += p) {
        if (m != p) composite[m] = true;
        mu[m] = -mu[m];
      }
      for (std::uint64_t m = std::uint64_t{p} * p; m <= limit; m += std::uint64_t{p} * p) mu[m] = 0;
    }
    std::vector<std::int64_t> sums(limit + 1, 0);
    for (std::uint32_t n = 1; n <= limit; ++n) sums[n] = sums[n - 1] + mu[n];
    const collision::detail::mertens_quotients mertens(limit);
    for (std::uint32_t k = 1; k <= limit; ++k) ASSERT_EQ(mertens.at(limit / k), sums[limit / k]) << limit << "/" << k;
  }
}

// A census whose sums disagree with the figures fails with the figure named.
TEST(CensusChecks, NameTheFigureThatDiffers) {
  const collision::value_census census = collision::count_census(number_format::binary32, 5000, 2);
  const collision::census_totals totals = collision::histogram_totals(census);
  EXPECT_NO_THROW(collision::detail::check_census_figures(census, totals.values, totals.fractions, totals.highest_count));
  const auto message = [&](std::uint64_t values, std::uint64_t fractions, std::uint64_t highest) {
    try {
      collision::detail::check_census_figures(census, values, fractions, highest);
    } catch (const std::logic_error& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_NE(message(totals.values, totals.fractions + 1, totals.highest_count).find("fractions"), std::string::npos);
  EXPECT_NE(message(totals.values - 1, totals.fractions, totals.highest_count).find("values"), std::string::npos);
  EXPECT_NE(message(totals.values, totals.fractions, totals.highest_count + 1).find("highest count"), std::string::npos);
}

}  // namespace
}  // namespace collision_test
