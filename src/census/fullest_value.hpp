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
  std::uint64_t floor_sums = 0;    // about: the work done
};

// The key of shape.keys holding the most reduced fractions i/j, 1 <= i, j <= shape.limit (the
// first found of equals), with its count.
//
// 1. Seeds: the keys just above 1 and just below, where the fractions (n + 1) / n and n / (n + 1)
//    crowd, are bounded by the counted bound (plan/lattice_bound.hpp) and the best of them
//    counted exactly (value_counter): the best exact count B so far, a lower bound of the answer.
// 2. Every binade of shape.keys starts as one slice with its bound by rows (count_bound_by_row at
//    rows = limit, plan/pruning.hpp), in a heap by bound. The top slice, while its bound exceeds
//    B, is cut in halves, each bounded again; a slice of at most leaf_keys keys gets the counted
//    bound as well (the lesser of the two is kept, both being proven); a single key whose bound
//    exceeds B is counted exactly and raises B where it beats it.
// 3. When the top bound is at most B, no key left in the heap can hold more than B: B is the
//    answer. When `most_exact_counts` keys have been counted first, the search stops there, and
//    count_bound is the top bound left (a proven upper bound; count stays a proven lower one).
fullest_search find_fullest(const run_shape& shape, unsigned threads, std::uint64_t most_floor_sums);

}  // namespace collision::detail
