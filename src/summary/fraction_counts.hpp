// The figures of a whole walk that need no pair visited: its reduced fractions, and the values that
// hold at least one of them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "formats/run_shape.hpp"

namespace collision::detail {

// Pairs (i, j) in lowest terms with 1 <= i, j <= limit: 2 * (phi(1) + ... + phi(limit)) - 1.
std::uint64_t reduced_fraction_count(std::uint32_t limit);

// The values of the run's format that hold at least one fraction i/j with 1 <= i, j <= limit:
// the walk's distinct quotients, found on `threads` threads without visiting a pair
// (fraction_counts.cpp).
std::uint64_t distinct_quotient_count(const run_shape& shape, unsigned threads);

// For tests: the keys of `keys` that hold no such fraction, as ascending, disjoint runs
// [first, last], found the same way with the keys cut into pieces of at most piece_keys keys
// (each piece starts afresh, so small pieces test the starts). Requires keys within shape.keys.
std::vector<std::pair<std::uint32_t, std::uint32_t>> empty_key_runs(const run_shape& shape, key_range keys,
                                                                    std::uint32_t piece_keys);

}  // namespace collision::detail
