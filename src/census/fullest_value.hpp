// The fullest value of a run, found before the run by a branch and bound over proven count bounds.
#pragma once

#include <cstdint>

#include "formats/run_shape.hpp"

namespace collision::detail {

struct fullest_search {
  std::uint32_t key = 0;          // a key holding `count` fractions (0 when none was counted)
  std::uint64_t count = 0;        // exact: the fractions on `key`, so at most the fullest count
  std::uint64_t count_bound = 0;  // proven: no key holds more; equal to count when the search ended
  std::uint64_t exact_counts = 0;  // keys counted exactly on the way
  std::uint64_t floor_sums = 0;    // the work done, about: floor sums of the bounds and the counts
};

// The key of shape.keys holding the most reduced fractions i/j, 1 <= i, j <= shape.limit (the
// first found of equals), with its count.
//
// 1. Seeds: the keys from just below 1 up and from that of limit / (limit - 1) up, where the
//    fractions (n + 1) / n crowd, are bounded by the counted bound (plan/lattice_bound.hpp) and the best of them
//    counted exactly (value_counter): the best exact count B so far, a lower bound of the answer.
// 2. Every binade of shape.keys whose bound by rows (count_bound_by_row at rows = limit,
//    plan/pruning.hpp, or the distinct-denominator bound of fullest_value.cpp where cells are no
//    wider than 1/q) exceeds B is cut in pieces that threads take. In each piece, a heap by bound:
//    the top slice, while its bound exceeds B, is cut in halves, each bounded again; a slice of at
//    most leaf_keys keys gets the counted bound instead, sieved with more primes each time it
//    still exceeds B (the lesser of the bounds is kept, all being proven); a single key whose
//    bound exceeds B with every prime sieved is counted exactly and raises B where it beats it.
//    B only rises, so a slice set aside as no fuller than B then is no fuller than the answer.
// 3. When no heap's top bound exceeds B, no key can hold more than B: B is the answer. When the
//    work done reaches `most_floor_sums` floor sums first, the search stops there, and
//    count_bound is the highest bound left (a proven upper bound; count stays a proven lower one).
// Without `seeded` step 1 is left out, so that tests see step 2's bounds alone find the answer.
fullest_search find_fullest(const run_shape& shape, unsigned threads, std::uint64_t most_floor_sums,
                            bool seeded = true);

}  // namespace collision::detail
