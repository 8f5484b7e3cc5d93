// The exact pruning rule: how many fractions a cell can hold, and the last row a slice must sweep.
#pragma once

#include <cstdint>

#include "plan/slice_task.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// Largest number of fractions with numerator <= rows that any cell of the slice can hold.
//
// Let w be the widest cell of the slice and q >= every denominator. A cell's rounding interval
// reaches half a spacing to each side, so its width is at most the spacing above it, and no cell
// of the slice is wider than the spacing above key_last (widest_cell, from key_value: 2^(e + 1 -
// precision) in the binade of 2^e, and the constant subnormal spacing in binary16's subnormals).
// A fraction i/j in the slice has i/j >= lower_boundary, so j <= rows / lower_boundary, and
// j <= limit: q = min(limit, floor(rows / lower_boundary) + 1).
//
// 1. The plain bound. Distinct fractions a/b != c/d differ by |ad - bc| / (bd) >= 1 / (bd) >= 1 / q^2,
//    and the m fractions of a cell, sorted, span at most w: m <= 1 + w * q^2.
//
// 2. The sharper bound, when w * q < 1, with s = the slice's denominator_spacing (below).
//    a. Two fractions of a cell have denominators at least s apart: distinct ones by (3) below,
//       and two with one denominator b differ by at least 1 / b >= 1 / q > w.
//    b. So the m denominators, from the largest down, are at most q, q - s, ..., q - (m - 1) s,
//       and the sum of their squares is at most S = sum_{t < m} (q - t s)^2
//       = m q^2 - s q m (m - 1) + s^2 (m - 1) m (2m - 1) / 6 <= m (q^2 + s q) - c m^2, where
//       c = s q - s^2 M / 3 and M = 1 + w q^2 >= m (from (1)) bounds the cubic term: m^3 <= M m^2.
//    c. The cell's fractions in value order, with denominators d_1 .. d_m, have gaps of at least
//       1 / (d_k d_(k+1)), summing to at most w. By the harmonic and arithmetic means,
//       w >= sum 1 / (d_k d_(k+1)) >= (m - 1)^2 / sum d_k d_(k+1), and each d_k d_(k+1) is at most
//       (d_k^2 + d_(k+1)^2) / 2, so the sum of the products is at most S.
//    d. Hence m^2 - 2m < (m - 1)^2 <= w S <= w m (q^2 + s q) - w c m^2, that is
//       m < (w q^2 + w s q + 2) / (1 + w c) whenever 1 + w c > 0.
//    Spacing s' <= s holds as well, and the quotient is least at about s' w q = 3/2, so s is
//    capped there. Near the crowded cells of a small-denominator fraction r/t (denominators in
//    steps of t up to q) the count is about w q^2 / (1 + t w q), and the slices away from every
//    such fraction have a large s: below 1, where (1) gives the same bound to a whole binade and
//    the fractions (n + 1) / n above 1 reach it last, (2) is what lets most of them stop early.
//
// This holds in every format. Nothing here assumes that a row adds at most one fraction to a
// cell: in the narrow formats it may add many, and the bound counts them all.
std::uint64_t count_bound_by_row(const slice_task& slice, std::uint32_t limit, std::uint32_t rows) noexcept;

// (3) The smallest difference s >= 1 that the denominators of two distinct fractions in one
// cell of the slice can have, as far as the slice's distance to fractions of small denominators
// tells, for every row count up to limit; at most max_denominator_spacing.
//
// Let a/b and c/d share a cell, b < d <= q, e = d - b and u = c - a. Then
//   c/d - u/e = (c (d - b) - (c - a) d) / (e d) = (ad - bc) / (e d),
// and |ad - bc| = bd |a/b - c/d| <= w b d, so c/d lies within w b / e < w q / e of u/e, a
// multiple of 1/e: e * dist(slice, Z / e) < w q. So no two denominators of a cell differ by e
// when e * dist(slice, Z / e) >= w q, and s is the first e for which that fails. q is taken at
// rows = limit, its largest: with fewer rows the test only gets easier to pass.
std::uint32_t denominator_spacing(const slice_task& slice, std::uint32_t limit) noexcept;
inline constexpr std::uint32_t max_denominator_spacing = 256;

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
