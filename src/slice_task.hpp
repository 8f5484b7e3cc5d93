// A slice of the key space and what a thread needs to sweep it: its bounds, its limits, the shared state.
#pragma once

#include <atomic>
#include <cstdint>

#include "collision/number_format.hpp"
#include "collision/sweep.hpp"
#include "prime_filter.hpp"
#include "record_table.hpp"

namespace collision::detail {

// A run of consecutive keys key_first .. key_last of one format. A quotient i/j lands in the
// slice exactly when its exact value lies between the two rounding boundaries: above
// lower_boundary (the midpoint between key_first and the key below it), or on it when ties
// round up to key_first (key_first even); and below upper_boundary (the midpoint between
// key_last and the key above it), or on it when ties round down to key_last (key_last even).
// Boundaries have at most 25 significant bits, so j * boundary is exact in binary64 for
// j <= 2^24 and comparing i with it compares i/j with the boundary exactly.
struct slice_task {
  std::uint32_t key_first;
  std::uint32_t key_last;
  double lower_boundary;
  double upper_boundary;
  bool lower_tie_inside;
  bool upper_tie_inside;
  double widest_cell;          // the spacing above key_last: no cell of the slice is wider
  std::uint64_t count_bound;   // no cell of the slice ever holds more fractions than this
  std::uint32_t row_first;     // rows outside row_first .. row_last put nothing into the slice
  std::uint32_t row_last;
  double estimated_pairs;      // area of the slice's region of the (i, j) square, for progress
};

// Read-only state shared by every slice, plus the shared table of earliest pairs.
struct sweep_context {
  std::uint32_t limit;
  number_format format;
  bool prune;
  const prime_filter* primes;
  record_table* records;
  sweep_progress* progress;  // may be null
  // Raised to end the run early (a signal, a failure): a slice that sees it returns unfinished.
  // Read at every pruning check of the walk: every 64 rows, or sooner after 2^22 pairs.
  const std::atomic<bool>* stop;  // may be null
};

// What a slice adds to the figures (only meaningful when the slice was swept to its last row).
struct slice_outcome {
  std::uint64_t pairs_visited = 0;
  std::uint64_t reduced_fractions = 0;
  std::uint64_t distinct_quotients = 0;
  // False when the slice stopped early at context.stop: its offers are real pairs, but it must
  // be swept again, and its figures are partial.
  bool finished = true;
  // The estimated pairs of the rows swept (estimated_pairs_in_rows), as progress counts them.
  std::uint64_t work = 0;
};

// Largest number of fractions with numerator <= rows that any cell of the slice can hold.
// A cell of width w whose fractions have denominators <= q holds at most 1 + w * q^2 of them:
// distinct fractions a/b != c/d differ by |ad - bc| / (bd) >= 1 / q^2. A fraction i/j in the
// slice has i/j >= lower_boundary, so j <= rows / lower_boundary, and j <= limit.
//
// This holds in every format. A cell's rounding interval reaches half a spacing to each side,
// so its width is at most the spacing above it, and no cell of the slice is wider than the
// spacing above key_last (widest_cell, from key_value: 2^(e + 1 - precision) in the binade of
// 2^e, and 2^-24 throughout binary16's subnormals, where the spacing no longer shrinks). Nothing
// here assumes that a row adds at most one fraction to a cell: in the narrow formats it may add
// many, and the bound counts them all.
std::uint64_t count_bound_by_row(const slice_task& slice, std::uint32_t limit, std::uint32_t rows) noexcept;

// The last row the slice must still sweep, having swept rows 1 .. rows_done and reached
// `slice_highest` as its highest count, so that the shared table ends up exact; 0 if none.
//
// The slice can still matter only for a count k > slice_highest, k >= 3, that one of its cells
// could reach at a pair earlier than the earliest pair known for k, at row T(k) (T(k) = limit
// when none is known). Its cells reach k only at rows > rows_done, and only if
// count_bound_by_row(T(k)) >= k. So the slice can stop after row max{T(k) : k relevant}.
//
// A count once found irrelevant stays so (T(k) only falls, rows_done only grows), so the scan
// starts at `highest_relevant`, which it lowers past every such k; start it at count_bound.
std::uint32_t last_row_needed(const slice_task& slice, const sweep_context& context, std::uint32_t rows_done,
                              std::uint64_t slice_highest, std::uint64_t& highest_relevant) noexcept;

// The number of (i, j) with rows_begin < i <= rows_end whose quotient lies in the slice, estimated
// by the area between the lines j = i / upper_boundary and j = i / lower_boundary.
double estimated_pairs_in_rows(const slice_task& slice, std::uint32_t limit, std::uint32_t rows_begin,
                               std::uint32_t rows_end) noexcept;

}  // namespace collision::detail
