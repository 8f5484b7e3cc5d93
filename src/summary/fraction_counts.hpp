// The figures of a whole walk that need no pair visited: its reduced fractions, and the values that
// hold at least one of them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "collision/number_format.hpp"

namespace collision::detail {

// Pairs (i, j) in lowest terms with 1 <= i, j <= limit: 2 * (phi(1) + ... + phi(limit)) - 1.
std::uint64_t reduced_fraction_count(std::uint32_t limit);

// The values of `format` that hold at least one fraction i/j with 1 <= i, j <= limit, rounded in
// `rounding`: the walk's distinct quotients, found on `threads` threads without visiting a pair
// (fraction_counts.cpp).
std::uint64_t distinct_quotient_count(std::uint32_t limit, number_format format, unsigned threads,
                                      rounding_direction rounding = rounding_direction::nearest_even);

// For tests: the keys key_first .. key_last that hold no such fraction, as ascending, disjoint runs
// [first, last], found the same way with the keys cut into pieces of at most piece_keys keys
// (each piece starts afresh, so small pieces test the starts). The keys must lie within
// rounded_key(1, limit) .. rounded_key(limit, 1).
std::vector<std::pair<std::uint32_t, std::uint32_t>> empty_key_runs(
    std::uint32_t limit, number_format format, std::uint32_t key_first, std::uint32_t key_last,
    std::uint32_t piece_keys, rounding_direction rounding = rounding_direction::nearest_even);

}  // namespace collision::detail
