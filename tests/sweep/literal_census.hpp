// Test model: the histogram and the profile of a whole walk, from the literal walk's count on each key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"
#include "exact_rounding_oracle.hpp"
#include "format_names.hpp"
#include "key_decoding.hpp"
#include "literal_walk.hpp"

namespace collision_test {

// The keys per stretch, as a power of two: every binade (the subnormals of binary16 being one)
// is cut into 128 stretches by the top seven bits of its fraction field.
inline int stretch_key_bits(const oracle_format& format) { return format.precision - 1 - 7; }

inline collision::value_census literal_census(const literal_walk_result& walk, std::uint32_t limit,
                                              collision::number_format format) {
  const oracle_format& shape = oracle_format_of(format);
  collision::value_census census;

  std::map<std::uint64_t, std::uint64_t> values_by_count;
  for (const auto& [key, count] : walk.count_by_key) ++values_by_count[count];
  for (const auto& [count, values] : values_by_count) census.histogram.push_back({count, values});

  // From fl(1/N) to fl(N), the smallest and the largest quotient.
  const int bits = stretch_key_bits(shape);
  const std::uint64_t key_first = oracle_key(1, limit, shape);
  const std::uint64_t key_last = oracle_key(limit, 1, shape);
  for (std::uint64_t stretch = key_first >> bits; stretch <= key_last >> bits; ++stretch) {
    collision::stretch_figures s{};
    s.key_first = static_cast<std::uint32_t>(std::max(key_first, stretch << bits));
    s.key_last = static_cast<std::uint32_t>(std::min(key_last, ((stretch + 1) << bits) - 1));
    for (auto it = walk.count_by_key.lower_bound(s.key_first); it != walk.count_by_key.end() && it->first <= s.key_last;
         ++it) {
      s.fractions += it->second;
      s.values += 1;
      s.highest_count = std::max(s.highest_count, it->second);
    }
    census.profile.push_back(s);
  }
  return census;
}

// The census as lines of text, so that a failing comparison shows where it differs.
inline std::vector<std::string> census_lines(const collision::value_census& census) {
  std::vector<std::string> lines;
  for (const collision::count_frequency& f : census.histogram) {
    lines.push_back("count " + std::to_string(f.count) + ": " + std::to_string(f.values) + " values");
  }
  for (const collision::stretch_figures& s : census.profile) {
    lines.push_back("keys " + hex_text(s.key_first) + ".." + hex_text(s.key_last) + ": " + std::to_string(s.fractions) +
                    " fractions, " + std::to_string(s.values) + " values, highest " + std::to_string(s.highest_count));
  }
  return lines;
}

}  // namespace collision_test
