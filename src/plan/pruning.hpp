// The exact pruning rule: how many fractions a cell can hold, and the last row a slice must sweep.
#pragma once

#include <cstdint>

#include "plan/slice_task.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// Largest number of fractions with numerator <= rows that any cell of the slice can hold.
//
// A cell of width w whose fractions have denominators <= q holds at most 1 + w * q^2 of them:
// distinct fractions a/b != c/d differ by |ad - bc| / (bd) >= 1 / q^2, and the cell's fractions,
// sorted, span less than w. A fraction i/j in the slice has i/j >= lower_boundary, so
// j <= rows / lower_boundary, and j <= limit.
//
// This holds in every format. A cell's rounding interval reaches half a spacing to each side, so
// its width is at most the spacing above it, and no cell of the slice is wider than the spacing
// above key_last (widest_cell, from key_value: 2^(e + 1 - precision) in the binade of 2^e, and
// the constant subnormal spacing in binary16's subnormals). Nothing here assumes that a row adds
// at most one fraction to a cell: in the narrow formats it may add many, and the bound counts
// them all.
std::uint64_t count_bound_by_row(const slice_task& slice, std::uint32_t limit, std::uint32_t rows) noexcept;

// The last row the slice must still sweep, having swept rows 1 .. rows_done and reached
// `slice_highest` as its highest count, so that the shared table ends up exact; 0 if none.
//
// Let T(k) be the row of the table's entry for count k (T(k) = limit when there is none). The
// slice can still matter only for a count k > slice_highest, k >= 3, that one of its cells could
// reach at a pair earlier than T(k)'s: its cells reach k only at rows > rows_done, and only if
// count_bound_by_row(T(k)) >= k. A pair in row T(k) itself may still be earlier than the entry,
// so the slice can stop after row max{T(k) : k relevant}, and at once when no k is relevant.
//
// The scan relies on the table's ordering (record_table.hpp): read with k descending, T(k) never
// rises, so the first relevant k carries the largest T(k) of all relevant ones, and once
// T(k) <= rows_done no smaller k can be relevant. A count once found irrelevant stays so (T(k)
// only falls, rows_done only grows), so the scan starts at `highest_relevant` and lowers it past
// every such k; start it at the slice's count_bound.
std::uint32_t last_row_needed(const slice_task& slice, std::uint32_t limit, const record_table& records,
                              std::uint32_t rows_done, std::uint64_t slice_highest,
                              std::uint64_t& highest_relevant) noexcept;

}  // namespace collision::detail
