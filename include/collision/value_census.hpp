// How the counts of a whole walk are spread: over the counts (a histogram) and along the number line (a profile).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collision/number_format.hpp"

namespace collision {

// The values that hold exactly `count` reduced fractions.
struct count_frequency {
  std::uint64_t count;
  std::uint64_t values;
  friend bool operator==(const count_frequency&, const count_frequency&) = default;
};

// One stretch of the number line: the keys key_first .. key_last, what lands on them, and the
// highest count of any of them.
struct stretch_figures {
  std::uint32_t key_first;
  std::uint32_t key_last;
  std::uint64_t fractions;
  std::uint64_t values;
  std::uint64_t highest_count;
  friend bool operator==(const stretch_figures&, const stretch_figures&) = default;
};

struct value_census {
  std::vector<count_frequency> histogram;  // every count held by some value, ascending
  std::vector<stretch_figures> profile;    // fl(1/N) .. fl(N), in ascending order, with no gap
  number_format format = number_format::binary32;  // of the run that took it
  std::uint32_t limit = 0;                         // the bound N of that run
  rounding_direction rounding = rounding_direction::nearest_even;  // and its rounding
};

struct fraction {
  std::uint32_t numerator;
  std::uint32_t denominator;
  friend bool operator==(const fraction&, const fraction&) = default;
};

// One value's share of the walk at bound `limit`: the reduced fractions i/j, 1 <= i, j <= limit,
// that round to it, and the first and the last of them in walk order (i ascending, then j).
struct value_fractions {
  std::uint32_t key;
  std::uint64_t count;
  fraction first;  // {0, 0} when count is 0
  fraction last;
  friend bool operator==(const value_fractions&, const value_fractions&) = default;
};

// Counts the fractions on the value of `key` exactly, without walking pairs: about 4 sqrt(limit)
// floor sums of O(log limit) steps each (milliseconds at limit 2^24), then a search for the
// first fraction (a Stern-Brocot descent) and the last (rows scanned from the top, usually a
// few; at worst one per numerator or denominator up to limit, as for 1.0 at large bounds, whose
// only fraction is 1/1: some tens of milliseconds at 2^24). Throws std::invalid_argument when
// limit is not within 1 .. info(format).max_limit, or key is not a positive finite value of the
// format (keys outside fl(1/limit) .. fl(limit) have count 0). Quotients are rounded in
// direction `rounding`.
value_fractions fractions_on_value(number_format format, std::uint32_t limit, std::uint32_t key,
                                   rounding_direction rounding = rounding_direction::nearest_even);

// The key of the largest positive finite value of `format` at most `value` (the largest finite
// one for every value above it, infinity included), or nothing when value is below the smallest
// positive value or not a number.
// `value` is a value of the format exactly when key_value() of the result gives it back.
std::optional<std::uint32_t> key_at_or_below(double value, number_format format) noexcept;

// The census of every value at bound `limit`, exactly, without visiting every pair: for each key
// from fl(1/limit) to fl(limit) the inversion C = sum_d mu(d) L(floor(limit / d)) over lattice
// counts, by floor sums and one pass over small pairs (src/census/lattice_census.cpp has the
// argument). The same census, byte for byte in its files, as a sweep that visits every pair,
// checked before it is returned: its fractions are 2 Phi(limit) - 1 and its values the distinct
// quotients, counted apart. `threads` 0 takes the CPUs this process may use. Throws
// std::invalid_argument for a limit out of range, std::logic_error when a check fails (what()
// says which figure differs), std::bad_alloc when memory runs out.
value_census count_census(number_format format, std::uint32_t limit, unsigned threads = 0,
                          rounding_direction rounding = rounding_direction::nearest_even);

// The CPU time count_census is predicted to take, in seconds of one thread, as does the census
// that a pruned run or a run without record lines counts apart: the estimate of every piece by
// the cost model that chooses its split, scaled to the CPU time such censuses were measured to
// take. An estimate, for telling a user what a census will cost before it starts: it counts
// nothing, and plans the pieces in milliseconds (some tens at 2^24). Throws
// std::invalid_argument for a limit out of range.
double predicted_census_cpu_seconds(number_format format, std::uint32_t limit,
                                    rounding_direction rounding = rounding_direction::nearest_even);

// What a census adds up to: the values holding a fraction, the fractions, and the highest count.
// The histogram and the profile of one census give the same.
struct census_totals {
  std::uint64_t values = 0;
  std::uint64_t fractions = 0;
  std::uint64_t highest_count = 0;
  friend bool operator==(const census_totals&, const census_totals&) = default;
};
census_totals histogram_totals(const value_census& census) noexcept;
census_totals profile_totals(const value_census& census) noexcept;

// The profile cuts every binade into 2^stretch_bits stretches by the top stretch_bits bits of the
// fraction field: a stretch is a run of 2^(precision - 1 - stretch_bits) consecutive keys, one
// key in bfloat16. Within a binade the stretches have equal linear width, so on a log scale a
// stretch at the top of a binade is about half as wide as one at its foot. binary16's subnormals
// (below 2^-14) share one exponent field and are cut the same way: 128 stretches of equal linear
// width from 0 to 2^-14. The first and the last stretch are cut short at fl(1/N) and fl(N).
inline constexpr int stretch_bits = 7;

// Returns log2 of the keys per stretch of `format`: 0, one key a stretch, in the formats of fewer
// than stretch_bits fraction bits, whose binades hold fewer keys than 2^stretch_bits.
int stretch_shift(number_format format) noexcept;

// The decimal that reads back to the value of `key`: the shortest for a float in binary32, and in
// the narrower formats the shortest that reads back to the same binary64, which is the value.
std::string decimal_text(std::uint32_t key, number_format format);

// The histogram file: a '#' line naming the census's format, its rounding unless it is ties to
// even (", rounding toward-zero"), and its bound, the columns and the
// totals, then one line "k<TAB>values" per count, ascending.
std::string histogram_text(const value_census& census);

// The profile file: a '#' line naming the census's format, rounding and bound as above and the
// columns, then one
// line per stretch: "first value<TAB>last value<TAB>fractions<TAB>values<TAB>highest count".
std::string profile_text(const value_census& census);

// The same texts naming `format` and `limit` instead of the census's own: what code written
// before a census carried them calls. Requires that they be the census's.
std::string histogram_text(const value_census& census, number_format format, std::uint32_t limit);
std::string profile_text(const value_census& census, number_format format, std::uint32_t limit);

}  // namespace collision
