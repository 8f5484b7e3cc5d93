// Test model: the pair walk done literally, pair by pair, on the integer oracle's keys.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "format_names.hpp"

namespace collision_test {

inline std::uint32_t euclid_gcd(std::uint32_t a, std::uint32_t b) {
  while (b != 0) {
    const std::uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

struct literal_walk_result {
  std::vector<collision::record_line> records;
  collision::sweep_figures figures;
  std::map<std::uint32_t, std::uint64_t> count_by_key;  // the fractions on each value, by key
};

inline literal_walk_result literal_walk(std::uint32_t limit, collision::number_format format) {
  struct value_tally {
    std::uint64_t count = 0;
    collision::fraction first{};
    collision::fraction last{};
  };
  const oracle_format& shape = oracle_format_of(format);
  std::map<std::uint32_t, value_tally> tallies;

  literal_walk_result result{};
  std::uint64_t record = 2;
  // The figures' value is the first to reach the highest count, which may stay below 3 and so
  // never show up in a record line.
  std::uint64_t highest = 0;
  std::uint32_t highest_key = 0;
  std::uint64_t pairs = 0;
  std::uint64_t reduced = 0;

  for (std::uint32_t i = 1; i <= limit; ++i) {
    for (std::uint32_t j = 1; j <= limit; ++j) {
      ++pairs;
      if (euclid_gcd(i, j) != 1) continue;
      ++reduced;
      const std::uint32_t key = oracle_key(i, j, shape);
      value_tally& tally = tallies[key];
      if (tally.count == 0) tally.first = {i, j};
      tally.last = {i, j};
      ++tally.count;
      if (tally.count > highest) {
        highest = tally.count;
        highest_key = key;
      }
      if (tally.count > record) {
        record = tally.count;
        result.records.push_back({tally.count, i, j});
      }
    }
  }

  for (const auto& [key, tally] : tallies) result.count_by_key.emplace_hint(result.count_by_key.end(), key, tally.count);

  collision::sweep_figures& figures = result.figures;
  figures.pairs_visited = pairs;
  figures.reduced_fractions = reduced;
  figures.distinct_quotients = tallies.size();
  figures.highest_count = highest;
  figures.quotient_key = highest_key;
  if (highest != 0) {
    figures.first_fraction = tallies[highest_key].first;
    figures.last_fraction = tallies[highest_key].last;
  }
  return result;
}

}  // namespace collision_test
