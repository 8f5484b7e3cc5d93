// Checks the column and row ranges of the slice walk against exact integer arithmetic and the rounding oracle.
//
// The plan with one key per slice puts every rounding boundary of a format into some slice. For
// each slice and a set of rows (the first 64, the last, pseudo-random ones and the rows where i/j
// lands exactly on a boundary, with their neighbours), the columns whose quotient lands in the
// slice are found here with integers only: a boundary b = M * 2^e (M odd) is the fraction
// numerator / denominator with denominator a power of two, so i/j > b exactly when
// i * denominator > j * numerator, and the extreme columns are quotients of integer divisions.
// The oracle then confirms those ends from the keys of i/j themselves. The rows of a column, as a
// slice swept by columns finds them, are checked the same way for a like set of columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "format_names.hpp"
#include "kernels/slice_walk-inl.hpp"
#include "key_decoding.hpp"
#include "plan/slice_plan.hpp"

namespace collision_test {
namespace {

using collision::number_format;
using collision::detail::column_range;
using collision::detail::planned_slice;

__extension__ typedef unsigned __int128 u128;  // a GCC type: -Wpedantic stays quiet

// A boundary as the exact fraction numerator / denominator, one of the two a power of two and
// the fraction in lowest terms.
struct exact_boundary {
  std::uint64_t numerator;
  std::uint64_t denominator;
};

// frexp gives b = f * 2^x with 1/2 <= f < 1, and f * 2^53 is an integer: every step is exact.
exact_boundary exact_fraction_of(double boundary) {
  int exponent = 0;
  const double fraction = std::frexp(boundary, &exponent);
  auto odd_part = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  while ((odd_part & 1) == 0) {
    odd_part >>= 1;
    ++exponent;
  }
  // Boundaries lie within 2^-25 .. 2^25 and have at most 26 significant bits (12 in the 16-bit
  // formats), so both terms stay below 2^51 and their products with a row (at most 2^24) below
  // 2^75, which the products' 128 bits hold.
  EXPECT_TRUE(exponent > -52 && exponent < 26) << hexfloat_text(boundary);
  EXPECT_EQ(std::ldexp(static_cast<double>(odd_part), exponent), boundary) << hexfloat_text(boundary);
  if (exponent >= 0) return {odd_part << exponent, 1};
  return {odd_part, std::uint64_t{1} << -exponent};
}

// The exact extent of the slice in the (i, j) square, as the walk needs it: last is the largest
// column j <= limit with i/j above the lower boundary (or on it, tie inside), 0 when there is
// none; first is the smallest j >= 1 with i/j below the upper boundary (or on it, tie inside),
// limit + 1 when there is none. So first > last exactly when the row misses the slice.
struct exact_slice {
  exact_boundary lower;
  exact_boundary upper;
  bool lower_tie_inside;
  bool upper_tie_inside;
};

column_range exact_columns(const exact_slice& s, std::uint32_t i, std::uint32_t limit) {
  // i/j > n/d  <=>  j * n < i * d  <=>  j < (i * d) / n.
  const u128 lower_scaled_row = u128{i} * s.lower.denominator;
  u128 last = lower_scaled_row / s.lower.numerator;
  if (lower_scaled_row % s.lower.numerator == 0 && !s.lower_tie_inside) last -= 1;
  // i/j < n/d  <=>  j > (i * d) / n.
  const u128 upper_scaled_row = u128{i} * s.upper.denominator;
  u128 first = upper_scaled_row / s.upper.numerator + 1;
  if (upper_scaled_row % s.upper.numerator == 0 && s.upper_tie_inside) first -= 1;
  if (first < 1) first = 1;
  if (first > u128{limit} + 1) first = u128{limit} + 1;
  if (last > limit) last = limit;
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

// The same for the rows of column j: first is the smallest i >= 1 with i/j above the lower
// boundary (or on it, tie inside), limit + 1 when there is none; last is the largest i <= limit
// with i/j below the upper boundary (or on it, tie inside), 0 when there is none.
column_range exact_rows(const exact_slice& s, std::uint32_t j, std::uint32_t limit) {
  // i/j > n/d  <=>  i * d > j * n  <=>  i > (j * n) / d.
  const u128 lower_scaled_column = u128{j} * s.lower.numerator;
  u128 first = lower_scaled_column / s.lower.denominator + 1;
  if (lower_scaled_column % s.lower.denominator == 0 && s.lower_tie_inside) first -= 1;
  // i/j < n/d  <=>  i < (j * n) / d.
  const u128 upper_scaled_column = u128{j} * s.upper.numerator;
  u128 last = upper_scaled_column / s.upper.denominator;
  if (upper_scaled_column % s.upper.denominator == 0 && !s.upper_tie_inside) last -= 1;
  if (first < 1) first = 1;
  if (first > u128{limit} + 1) first = u128{limit} + 1;
  if (last > limit) last = limit;
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

std::string range_text(const column_range& columns) {
  char text[48];
  std::snprintf(text, sizeof text, "[%u, %u]", columns.first, columns.last);
  return text;
}

std::string slice_text(const planned_slice& s) {
  return "slice " + hex_text(s.key_first) + " (boundaries " + hexfloat_text(s.lower_boundary) +
         (s.lower_tie_inside ? " tie in" : " tie out") + ", " + hexfloat_text(s.upper_boundary) +
         (s.upper_tie_inside ? " tie in" : " tie out") + ")";
}

testing::AssertionResult ranges_agree(const char* what, const planned_slice& s, std::uint32_t i,
                                      const column_range& expected, const column_range& actual) {
  if (expected.first == actual.first && expected.last == actual.last) return testing::AssertionSuccess();
  return testing::AssertionFailure() << what << ", " << slice_text(s) << ", row " << i
                                     << ": expected " << range_text(expected)
                                     << ", actual " << range_text(actual);
}

// Whether the oracle puts into the slice exactly the fractions of `expected` on one line, at its
// ends and one step beyond each: the columns j of row `fixed` or, by_columns, the rows i of
// column `fixed`.
testing::AssertionResult oracle_confirms_ends(const planned_slice& s, std::uint32_t fixed, bool by_columns,
                                              std::uint32_t limit, const column_range& expected,
                                              const oracle_format& shape) {
  const auto check = [&](std::uint32_t moving, bool inside) -> testing::AssertionResult {
    if (moving < 1 || moving > limit) return testing::AssertionSuccess();
    const std::uint32_t i = by_columns ? moving : fixed;
    const std::uint32_t j = by_columns ? fixed : moving;
    const std::uint32_t key = oracle_key(i, j, shape);
    if ((key >= s.key_first && key <= s.key_last) == inside) return testing::AssertionSuccess();
    return testing::AssertionFailure() << slice_text(s) << (by_columns ? ", column " : ", row ") << fixed
                                       << ", range " << range_text(expected) << ": the oracle rounds " << i
                                       << "/" << j << " to " << hex_text(key)
                                       << (inside ? ", outside the slice" : ", inside the slice");
  };
  const bool empty = expected.first > expected.last;
  for (const auto& result : {check(expected.first - 1, false), check(expected.last + 1, false),
                             check(expected.first, !empty), check(expected.last, !empty)}) {
    if (!result) return result;
  }
  return testing::AssertionSuccess();
}

// The same for the columns of row i, and that they leave no gap and lie within the slice's rows.
testing::AssertionResult oracle_confirms(const planned_slice& s, std::uint32_t i, std::uint32_t limit,
                                         const column_range& expected, const oracle_format& shape) {
  if (auto ends = oracle_confirms_ends(s, i, false, limit, expected, shape); !ends) return ends;
  const bool empty = expected.first > expected.last;
  if (expected.first > expected.last + 1) {
    return testing::AssertionFailure() << slice_text(s) << ", row " << i << ": columns "
                                       << range_text(expected) << " leave a gap between the boundaries";
  }
  if (!empty && (i < s.row_first || i > s.row_last)) {
    return testing::AssertionFailure() << slice_text(s) << ", row " << i << " reaches columns "
                                       << range_text(expected) << " outside the slice's rows "
                                       << s.row_first << " .. " << s.row_last;
  }
  return testing::AssertionSuccess();
}

// Whether i/j equals the boundary for some column j within the limit.
bool meets_tie(const exact_boundary& b, std::uint32_t i, std::uint32_t limit) {
  const u128 scaled_row = u128{i} * b.denominator;
  return scaled_row % b.numerator == 0 && scaled_row / b.numerator <= limit;
}

// Deterministic pseudo-random numbers (splitmix64), the same on every platform.
struct row_picker {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
  }
};

// The rows t * numerator of the ties i/j = numerator / denominator with both terms within the
// limit, for the first few t, the last few and some between, with the rows next to each.
void add_tie_rows(const exact_boundary& b, std::uint32_t limit, row_picker& picker,
                  std::vector<std::uint32_t>& rows) {
  if (b.numerator > limit || b.denominator > limit) return;
  const auto most = static_cast<std::uint32_t>(std::min(limit / b.numerator, limit / b.denominator));
  std::vector<std::uint32_t> multiples;
  for (std::uint32_t t = 1; t <= 4; ++t) multiples.push_back(t);
  for (std::uint32_t t = 0; t < 3; ++t) multiples.push_back(most > t ? most - t : 1);
  for (int draw = 0; draw < 3; ++draw) multiples.push_back(picker.between(1, most));
  for (const std::uint32_t t : multiples) {
    if (t > most) continue;
    const auto row = static_cast<std::uint32_t>(t * b.numerator);
    for (const std::uint32_t near : {row - 1, row, row + 1}) {
      if (near >= 1 && near <= limit) rows.push_back(near);
    }
  }
}

// The denominators up to `limit` of the continued-fraction convergents of b: the columns j where
// j * b comes nearer an integer than at any smaller column.
std::vector<std::uint32_t> convergent_denominators(const exact_boundary& b, std::uint32_t limit) {
  std::vector<std::uint32_t> denominators;
  u128 numerator = b.numerator;
  u128 denominator = b.denominator;
  u128 before = 0;  // the denominators of the last two convergents
  u128 last = 1;
  while (denominator != 0) {
    const u128 term = numerator / denominator;
    const u128 next = term * last + before;
    if (next > limit) break;
    if (next != 0) denominators.push_back(static_cast<std::uint32_t>(next));
    before = last;
    last = next;
    const u128 remainder = numerator % denominator;
    numerator = denominator;
    denominator = remainder;
  }
  return denominators;
}

// Whether j * b is an integer within the limit (a tie), or within 2^-12 of one.
bool on_tie(const exact_boundary& b, std::uint32_t j, std::uint32_t limit) {
  const u128 product = u128{j} * b.numerator;
  return product % b.denominator == 0 && product / b.denominator <= limit;
}
bool near_tie(const exact_boundary& b, std::uint32_t j) {
  const u128 remainder = u128{j} * b.numerator % b.denominator;
  return std::min(remainder, b.denominator - remainder) * 4096 < b.denominator;
}

struct column_checks {
  std::uint64_t on_a_tie = 0;
  std::uint64_t near_a_tie = 0;  // ties included
};

// The rows of a column, as a slice swept by columns finds them (rows_in_column), against the
// exact rows: for each slice the first 64 columns, the last, pseudo-random ones, those of the
// ties (both terms of a tie in lowest terms, so its columns are the multiples of the boundary's
// denominator) and those where j * boundary comes nearest an integer, with their neighbours, the
// oracle confirming the ends.
column_checks check_rows_of_columns(const std::vector<planned_slice>& slices, std::uint32_t limit,
                                    const oracle_format& shape, row_picker& picker, failure_limit& failures) {
  column_checks checks;
  std::vector<std::uint32_t> columns;
  for (const planned_slice& s : slices) {
    if (!failures.more()) break;
    const exact_slice exact{exact_fraction_of(s.lower_boundary), exact_fraction_of(s.upper_boundary),
                            s.lower_tie_inside, s.upper_tie_inside};
    columns.clear();
    for (std::uint32_t j = 1; j <= std::min<std::uint32_t>(64, limit); ++j) columns.push_back(j);
    columns.push_back(limit);
    for (int draw = 0; draw < 50; ++draw) columns.push_back(picker.between(1, limit));
    for (const exact_boundary& b : {exact.lower, exact.upper}) {
      for (const std::uint32_t column : convergent_denominators(b, limit)) {
        for (const std::uint32_t near : {column - 1, column, column + 1}) {
          if (near >= 1 && near <= limit) columns.push_back(near);
        }
      }
      if (b.denominator > limit) continue;
      const auto most = static_cast<std::uint32_t>(limit / b.denominator);
      for (const std::uint32_t t : {1u, 2u, most, picker.between(1, most)}) {
        const auto column = static_cast<std::uint32_t>(t * b.denominator);
        for (const std::uint32_t near : {column - 1, column, column + 1}) {
          if (near >= 1 && near <= limit) columns.push_back(near);
        }
      }
    }
    for (const std::uint32_t j : columns) {
      if (!failures.more()) break;
      const column_range expected = exact_rows(exact, j, limit);
      checks.on_a_tie += on_tie(exact.lower, j, limit) || on_tie(exact.upper, j, limit);
      checks.near_a_tie += near_tie(exact.lower, j) || near_tie(exact.upper, j);
      failures.expect(oracle_confirms_ends(s, j, true, limit, expected, shape));
      const collision::detail::row_range actual = collision::detail::rows_in_column(s, j, limit);
      failures.expect(ranges_agree("rows_in_column (column j in place of row i)", s, j, expected,
                                   column_range{actual.first, actual.last}));
    }
  }
  return checks;
}

struct column_range_case {
  number_format format;
  std::uint32_t limit;
};

void PrintTo(const column_range_case& c, std::ostream* out) {
  *out << format_name(c.format) << " at limit " << c.limit;
}

std::string case_name(const testing::TestParamInfo<column_range_case>& info) {
  return format_name(info.param.format) + "_limit_" + std::to_string(info.param.limit);
}

class ColumnRangesAreExact : public testing::TestWithParam<column_range_case> {};

TEST_P(ColumnRangesAreExact, OnEveryBoundaryOfTheOneKeyPlan) {
  const auto [format, limit] = GetParam();
  const oracle_format& shape = oracle_format_of(format);
  std::vector<planned_slice> slices = collision::detail::plan_slices(collision::detail::make_run_shape(format, limit, true), 1, 1);
  std::sort(slices.begin(), slices.end(),
            [](const planned_slice& a, const planned_slice& b) { return a.key_first < b.key_first; });

  // One key per slice, every key from that of 1/limit to that of limit/1, and the boundaries the
  // midpoints of neighbouring values decoded apart from the library: every boundary is met.
  ASSERT_FALSE(slices.empty());
  EXPECT_EQ(slices.front().key_first, oracle_key(1, limit, shape));
  EXPECT_EQ(slices.back().key_last, oracle_key(limit, 1, shape));
  EXPECT_EQ(slices.size(), std::size_t{slices.back().key_last} - slices.front().key_first + 1);
  failure_limit failures;
  for (const planned_slice& s : slices) {
    if (!failures.more()) break;
    const double below = decoded_value(s.key_first - 1, shape);
    const double value = decoded_value(s.key_first, shape);
    const double above = decoded_value(s.key_first + 1, shape);
    failures.expect(testing::AssertionResult(s.key_first == s.key_last && s.lower_boundary == (below + value) / 2 &&
                                             s.upper_boundary == (value + above) / 2 &&
                                             s.lower_tie_inside == (s.key_first % 2 == 0) &&
                                             s.upper_tie_inside == (s.key_last % 2 == 0))
                    << slice_text(s) << " is not the key's own slice");
  }

  row_picker picker{0x5eedc01u};
  std::uint64_t rows_checked = 0;
  std::uint64_t tie_rows_checked = 0;
  std::vector<std::uint32_t> rows;
  for (const planned_slice& s : slices) {
    if (!failures.more()) break;
    const exact_slice exact{exact_fraction_of(s.lower_boundary), exact_fraction_of(s.upper_boundary),
                            s.lower_tie_inside, s.upper_tie_inside};
    rows.clear();
    for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(64, limit); ++i) rows.push_back(i);
    rows.push_back(limit);
    for (int draw = 0; draw < 50; ++draw) rows.push_back(picker.between(s.row_first, s.row_last));
    add_tie_rows(exact.lower, limit, picker, rows);
    add_tie_rows(exact.upper, limit, picker, rows);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    const double inverse_lower = 1.0 / s.lower_boundary;
    const double inverse_upper = 1.0 / s.upper_boundary;
    const bool carry_columns = s.lower_boundary >= 1;
    for (const std::uint32_t i : rows) {
      if (!failures.more()) break;
      ++rows_checked;
      tie_rows_checked += meets_tie(exact.lower, i, limit) || meets_tie(exact.upper, i, limit);
      const column_range expected = exact_columns(exact, i, limit);
      failures.expect(oracle_confirms(s, i, limit, expected, shape));
      failures.expect(ranges_agree("columns_in_slice", s, i, expected,
                                   collision::detail::columns_in_slice(s, i, limit, inverse_lower, inverse_upper)));
      if (carry_columns && i < limit) {
        column_range carried = expected;
        collision::detail::advance_columns(s, i + 1, limit, carried);
        failures.expect(ranges_agree("advance_columns", s, i + 1, exact_columns(exact, i + 1, limit), carried));
      }
    }
  }
  const std::uint64_t tie_columns_checked = check_rows_of_columns(slices, limit, shape, picker, failures).on_a_tie;

  // The rows and columns on a tie are the ones that can fail: make sure they were there.
  EXPECT_GT(tie_rows_checked, slices.size());
  EXPECT_GT(tie_columns_checked, slices.size());
  RecordProperty("slices", std::to_string(slices.size()));
  RecordProperty("rows", std::to_string(rows_checked));
  RecordProperty("rows_on_a_tie", std::to_string(tie_rows_checked));
  RecordProperty("columns_on_a_tie", std::to_string(tie_columns_checked));
}

INSTANTIATE_TEST_SUITE_P(SixteenBitFormats, ColumnRangesAreExact,
                         testing::Values(column_range_case{number_format::bfloat16, 1u << 24},
                                         column_range_case{number_format::bfloat16, 100000},
                                         column_range_case{number_format::binary16, 65504}),
                         case_name);

// The rows of a column in binary32, the one format that sweeps slices by columns: no plan with a
// key per slice fits, so one-key slices are made here, their boundaries the midpoints of values
// decoded apart from the library, at the keys that matter (on both sides of every power of two,
// where the spacing doubles; at the fractions of small denominators, where counts crowd; at
// 1/limit and limit/1) and at pseudo-random ones; and the slices of the default plan, sampled.
planned_slice own_slice(std::uint32_t key, const oracle_format& shape) {
  planned_slice s{};
  s.key_first = key;
  s.key_last = key;
  s.lower_boundary = (decoded_value(key - 1, shape) + decoded_value(key, shape)) / 2;
  s.upper_boundary = (decoded_value(key, shape) + decoded_value(key + 1, shape)) / 2;
  s.lower_tie_inside = key % 2 == 0;
  s.upper_tie_inside = key % 2 == 0;
  return s;
}

class Binary32RowsOfColumns : public testing::TestWithParam<std::uint32_t> {};

TEST_P(Binary32RowsOfColumns, OnChosenBoundaries) {
  const std::uint32_t limit = GetParam();
  const oracle_format& shape = oracle_binary32;
  const std::uint32_t key_low = oracle_key(1, limit, shape);
  const std::uint32_t key_high = oracle_key(limit, 1, shape);
  std::vector<std::uint32_t> keys{key_low, key_low + 1, key_high - 1, key_high};
  for (int e = -24; e <= 24; ++e) {
    const std::uint32_t power = oracle_key(e >= 0 ? std::uint64_t{1} << e : 1, e >= 0 ? 1 : std::uint64_t{1} << -e, shape);
    for (const std::uint32_t near : {power - 2, power - 1, power, power + 1}) keys.push_back(near);
  }
  for (std::uint32_t q = 2; q <= 12; ++q) {
    for (std::uint32_t p = 1; p <= 3 * q; ++p) {
      const std::uint32_t key = oracle_key(p, q, shape);
      for (const std::uint32_t near : {key - 1, key, key + 1}) keys.push_back(near);
    }
  }
  row_picker picker{0xb32c01u};
  for (int draw = 0; draw < 200; ++draw) keys.push_back(picker.between(key_low, key_high));
  std::vector<planned_slice> slices;
  for (const std::uint32_t key : keys) {
    if (key >= key_low && key <= key_high) slices.push_back(own_slice(key, shape));
  }
  // The default slice size, without the wider slices above 2.
  const collision::detail::run_shape run = collision::detail::make_run_shape(number_format::binary32, limit, true);
  const std::vector<planned_slice> plan = collision::detail::plan_run(run, collision::detail::default_slice_cells(run));
  for (std::size_t n = 0; n < plan.size(); n += 1 + plan.size() / 300) slices.push_back(plan[n]);

  failure_limit failures;
  // No binary32 boundary is a quotient i/j within 2^24: its odd part has 25 bits. The columns
  // that can fail are those where j * boundary comes nearest an integer.
  const column_checks checks = check_rows_of_columns(slices, limit, shape, picker, failures);
  EXPECT_EQ(checks.on_a_tie, 0u);
  EXPECT_GT(checks.near_a_tie, 4 * slices.size());
  RecordProperty("slices", std::to_string(slices.size()));
  RecordProperty("columns_near_a_tie", std::to_string(checks.near_a_tie));
}

INSTANTIATE_TEST_SUITE_P(Binary32, Binary32RowsOfColumns, testing::Values(100000u, 1u << 24),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "limit_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace collision_test
