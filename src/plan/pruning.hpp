// The exact pruning rule: how many fractions a cell can hold, and the last row a slice must sweep.
#pragma once

#include <cstdint>

#include "collision/number_format.hpp"
#include "formats/run_shape.hpp"
#include "plan/planned_slice.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// Largest number of fractions with numerator <= rows that any cell of the slice can hold.
//
// Let w be the widest cell of the slice and q >= every denominator. A cell's rounding interval
// reaches half a spacing to each side (to nearest), or one spacing to one side (toward zero,
// upward), so its width is at most the spacing above it, and no cell
// of the slice is wider than the spacing above key_last (widest_cell, from key_value: 2^(e + 1 -
// precision) in the binade of 2^e, and the constant subnormal spacing in binary16's subnormals).
// A fraction i/j in the slice has i/j >= lower_boundary, so j <= rows / lower_boundary, and
// j <= limit: q = min(limit, floor(rows / lower_boundary)).
//
// 1. The plain bound. Distinct fractions a/b != c/d differ by |ad - bc| / (bd) >= 1 / (bd) >= 1 / q^2,
//    and the m fractions of a cell, sorted, span at most w: m <= 1 + w * q^2.
//
// 2. The sharper bound, when w * q < 1, from the slice's denominator windows (3, below): any W
//    consecutive integers hold the denominators of at most h of one cell's fractions. Let
//    sigma = W / h and q' = q + (h - 1) sigma.
//    a. Two fractions with one denominator b differ by at least 1 / b >= 1 / q > w, so the m
//       denominators of a cell are distinct. From the largest down, the i-th (i >= 1) is at most
//       q - floor((i - 1) / h) W <= q' - (i - 1) sigma, and at least 1.
//    b. So the sum of their squares is at most S = sum_{t < m} (q' - t sigma)^2
//       = m q'^2 - sigma q' m (m - 1) + sigma^2 (m - 1) m (2m - 1) / 6 <= m (q'^2 + sigma q') - c m^2,
//       where c = sigma q' - sigma^2 M / 3 and M = 1 + w q^2 >= m (from (1)): m^3 <= M m^2.
//    c. The cell's fractions in value order, with denominators d_1 .. d_m, have gaps of at least
//       1 / (d_k d_(k+1)), summing to at most w. By the harmonic and arithmetic means,
//       w >= sum 1 / (d_k d_(k+1)) >= (m - 1)^2 / sum d_k d_(k+1), and each d_k d_(k+1) is at most
//       (d_k^2 + d_(k+1)^2) / 2, so the sum of the products is at most S.
//    d. Hence m^2 - 2m < (m - 1)^2 <= w S <= w m (q'^2 + sigma q') - w c m^2, that is
//       m < (w q'^2 + w sigma q' + 2) / (1 + w c) whenever 1 + w c > 0.
//       (a) holds for any smaller sigma as well, and the quotient is least at about
//       sigma w q' = 3/2, so sigma is capped there.
//    e. Wider windows are bounded better without (b)'s cubic term: the terms of S fall with t and
//       stay positive (t < m <= 1 + (q' - 1) / sigma), so S <= q'^2 + integral_0^(q' / sigma)
//       (q' - x sigma)^2 dx = q'^2 + q'^3 / (3 sigma), and (c) gives
//       m <= 1 + sqrt(w q'^2 (1 + q' / (3 sigma))).
//    Near the crowded cells of a small-denominator fraction r/t (denominators in steps of t up to
//    q) the count is about w q^2 / (1 + t w q), and slices away from every such fraction have
//    wide windows: below 1, where (1) gives the same bound to a whole binade and the fractions
//    (n + 1) / n above 1 reach it last, (2) is what lets most of them stop early.
//
// This holds in every format. Nothing here assumes that a row adds at most one fraction to a
// cell: in the narrow formats it may add many, and the bound counts them all.
std::uint64_t count_bound_by_row(const planned_slice& slice, std::uint32_t limit, std::uint32_t rows) noexcept;

// (3) How a cell's denominators spread: any `width` consecutive integers hold the denominators
// of at most `fractions` of the fractions of one cell of the slice, for every row count.
struct denominator_windows {
  std::uint32_t width = 1;
  std::uint32_t fractions = 1;
};

// The windows that give the slice the least count bound at rows = limit, from its distance to the
// multiples of 1/e for e < max_window_width.
//
// Let a/b and c/d share a cell, b < d <= q, e = d - b, u = c - a, and D = |ad - bc| >= 1. Then
//   a/b - u/e = (a (d - b) - (c - a) b) / (e b) = (ad - bc) / (e b),
//   c/d - u/e = (c (d - b) - (c - a) d) / (e d) = (ad - bc) / (e d).
// With g_e = e * dist(slice, Z / e), the first gives D >= b g_e, so the two fractions differ by
// D / (bd) >= g_e / d >= g_e / q. The second, with D <= w b d, gives g_e <= w b < w q: no two
// denominators of a cell differ by e when g_e >= w q. So for a width W, with G the least g_e over
// 1 <= e < W, two denominators in one window are at least G / q apart in value, and a cell of
// width w holds at most h = 1 + floor(w q / G) of them (h = 1 when G >= w q). q is taken at its
// largest, rows = limit: with fewer rows, h can only fall.
denominator_windows denominator_windows_of(const planned_slice& slice, std::uint32_t limit) noexcept;
inline constexpr std::uint32_t max_window_width = 256;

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
// T(k) <= rows_done no smaller k can be relevant. The count bound never falls as rows grow (q
// grows, and each bound of (1) and (2) grows with q), so an irrelevant k with bound B < k shows
// every count from B + 1 to k irrelevant at once, and the scan goes on from B. A count once
// found irrelevant stays so (T(k) only falls, rows_done only grows), so the scan starts at
// `highest_relevant` and lowers it past every such k; start it at the slice's count_bound.
//
// With `counted`, a count that count_bound_by_row leaves in reach is tried again with the counted
// bound (lattice_bound.hpp), which is within a few hundredths of what the cells truly reach but
// costs floor sums for every cell: it is counted at T(k) with more sieving primes only while k
// stays in reach and the count pays (counted_bound_for), and remembered in `counted`. Being an
// upper bound that never falls as rows grow, a value remembered at rows >= T(k) shows k out of
// reach as well as a new one would. While k stays in reach with every prime sieved, it is counted
// again only once T(k) has fallen by an eighth, so that a slice that must be swept pays rarely.
struct counted_bound_memo {
  std::uint32_t rows = 0;      // the rows the bound was counted at; 0 before the first
  std::uint64_t highest = 0;   // counted_bound(slice, shape, rows, sieve_primes)
  int sieve_primes = 0;
};
std::uint32_t last_row_needed(const planned_slice& slice, const run_shape& shape, const record_table& records,
                              std::uint32_t rows_done, std::uint64_t slice_highest,
                              std::uint64_t& highest_relevant, counted_bound_memo* counted = nullptr) noexcept;

}  // namespace collision::detail
