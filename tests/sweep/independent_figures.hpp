// Test helpers: figures of a whole walk obtained without walking every pair, for bounds where the
// literal walk would take too long.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include "collision/sweep.hpp"
#include "exact_rounding_oracle.hpp"
#include "literal_walk.hpp"

namespace collision_test {

// Pairs in lowest terms with 1 <= i, j <= limit: 2 * (phi(1) + ... + phi(limit)) - 1, since each
// row i > 1 holds phi(i) coprime j < i, mirrored above the diagonal, and 1/1 is the only diagonal
// one.
inline std::uint64_t coprime_pair_count(std::uint32_t limit) {
  std::vector<std::uint32_t> phi(static_cast<std::size_t>(limit) + 1);
  std::iota(phi.begin(), phi.end(), 0u);
  for (std::uint32_t p = 2; p <= limit; ++p) {
    if (phi[p] != p) continue;  // not prime: an earlier prime already reduced it
    for (std::uint32_t multiple = p; multiple <= limit; multiple += p) {
      phi[multiple] -= phi[multiple] / p;
    }
  }
  std::uint64_t sum = 0;
  for (std::uint32_t k = 1; k <= limit; ++k) sum += phi[k];
  return 2 * sum - 1;
}

struct fractions_on_value {
  std::uint64_t count = 0;
  collision::fraction first{};
  collision::fraction last{};
};

// The reduced fractions that round to `key`, in walk order. In each row i the key of i/j does not
// grow with j, so the fractions on one value form one run of j, found by bisection.
// The smallest j in 1 .. limit + 1 with oracle_key(i, j) <= key (limit + 1: none), by binary
// search: the key of i/j only falls as j grows.
inline std::uint32_t first_column_at_most(std::uint32_t i, std::uint32_t key, std::uint32_t limit,
                                          const oracle_format& format) {
  std::uint32_t low = 1;
  std::uint32_t high = limit + 1;  // the answer lies in [low, high]
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (oracle_key(i, middle, format) <= key) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

inline fractions_on_value find_fractions_on_key(std::uint32_t key, std::uint32_t limit,
                                                const oracle_format& format) {
  fractions_on_value found;
  for (std::uint32_t i = 1; i <= limit; ++i) {
    const std::uint32_t low = first_column_at_most(i, key, limit, format);
    for (std::uint32_t j = low; j <= limit && oracle_key(i, j, format) == key; ++j) {
      if (euclid_gcd(i, j) != 1) continue;
      if (found.count == 0) found.first = {i, j};
      found.last = {i, j};
      ++found.count;
    }
  }
  return found;
}

}  // namespace collision_test
