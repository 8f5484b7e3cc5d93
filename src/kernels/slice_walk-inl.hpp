// The slice walk, written once: rows, their column ranges, pruning, progress and the final pass,
// generic over the line counter that each instruction set supplies.
//
// Included once per instruction set, by the translation units of kernels/ (line_counter_*.cpp),
// each built with its own instruction-set flags; hence the -inl name: no other unit includes it,
// but the tests that compile it themselves. Everything here has internal linkage (an unnamed
// namespace), so no copy compiled with one set of flags can be merged by the linker into code
// that runs on a processor without them. The walk holds no intrinsics and no assembly: the row
// counters (line_counter_*.cpp) hold the intrinsics, and count_until_above-inl.hpp the one loop
// written in x86-64 assembly.
//
// A line counter is a type R with
//   template <const format_layout& F, bool by_columns, class Counter>
//   static void count(const line_span& line, slice_cells<Counter>& cells) noexcept;
// which counts every reduced fraction of the line (a row, or with by_columns a column) on its
// cell, in ascending order along the line as far as the table can tell (see count_packed).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "formats/format_layout.hpp"
#include "formats/format_rounding.hpp"
#include "census/slice_census.hpp"
#include "checked/checked.hpp"
#include "kernels/count_until_above-inl.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"

namespace collision::detail {
namespace {

// The fractions of one line of the slice's region that land in the slice. A row: i = fixed and
// j = first, first + step, ..., up to last. A column (when the slice is swept by columns, section
// 3): j = fixed and i = first, first + step, ..., up to last.
struct line_span {
  std::uint32_t fixed;
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t step;  // 2 when `fixed` is even (a fraction with both terms even is not reduced)
  const odd_prime_test* tests_begin;  // the odd primes of `fixed`
  const odd_prime_test* tests_end;
};

// The most rows of one strip of a slice swept by columns (section 3).
inline constexpr std::uint32_t strip_rows = 512;

// The counters of a slice, what offering a pair needs, and room for the line counters to pack the
// cells of a run of a line in (kept here, once per slice, so that counting a line needs no large
// stack frame of its own).
template <class Counter>
struct slice_cells {
  static constexpr int packing_room = 1024;
  Counter* cells;            // the count of key k is cells[k - key_base]
  std::uint32_t key_base;
  key_rounding key;          // the format's rounding, for a parametric layout
  std::uint64_t highest;     // the slice's highest count so far (by columns: before this strip)
  record_table* records;
  // By columns, for k = 1 .. strip_top: the earliest pair of the strip, in walk order, at which a
  // cell reaches highest + k, as (i << 32) | j; no_earlier_pair where none has (strip_rows + 1
  // entries, held by the walk: see section 3). Null along rows. Both fit before the packing
  // room, which so keeps its place: moved further on, the narrow formats ran slower (the figure:
  // docs/bench/2026-12-20-figures-from-comments.md).
  std::uint64_t strip_top;
  std::uint64_t* strip_earliest;
  alignas(64) std::int32_t packed_cell[packing_room];
};

// 1. Column ranges. -----------------------------------------------------------------------------

struct column_range {
  std::uint32_t first;  // empty when first > last
  std::uint32_t last;
};

// Whether i/j rounds to key_first or above, and to key_last or below: exact (see planned_slice).
bool reaches_lower(const planned_slice& s, double row, std::uint32_t j) noexcept {
  const double product = j * s.lower_boundary;
  return row > product || (row == product && s.lower_tie_inside);
}
bool within_upper(const planned_slice& s, double row, std::uint32_t j) noexcept {
  const double product = j * s.upper_boundary;
  return row < product || (row == product && s.upper_tie_inside);
}

// floor(i / b) for a boundary b of the slice, from r = fl(1 / b), 1 <= i <= 2^24, whenever
// i / b < 2^25; above that the result is above 2^24 + 1 too, and only serves to be clamped.
//
// The computed i * r is within 2^-52 * i/b < 2^-27 of i/b (two roundings of 2^-53 each). Write
// b = B * 2^s with B < 2^26 an integer (a boundary has at most 26 significant bits). When i/b is
// not an integer, its distance to the nearest integer is more than 2^-26:
//   - for s <= 0, i/b = (i * 2^-s) / B is an integer over B, at least 1/B away;
//   - for s > 0 (in bfloat16 above 2^8 a boundary can be an even integer, such as 514), b is an
//     integer below 2^25 and i/b is at least 1/b away.
// So i * r lies on the same side of every integer as i/b, and its floor is exact. When i/b is an
// integer (i on a tie), the product may fall just short of it, which one exact comparison,
// (q + 1) * b == i, detects.
static_assert(layout_is_sound(binary32_layout) && layout_is_sound(bfloat16_layout) &&
                  layout_is_sound(binary16_layout) && layout_is_sound(parametric_nearest_even),
              "boundaries of at most 26 significant bits, rows up to 2^24");
double floor_of_quotient(double row, double boundary, double inverse) noexcept {
  const double below = std::floor(row * inverse);
  return (below + 1) * boundary == row ? below + 1 : below;
}

// The columns j of row i whose quotient lands in the slice, 1 <= j <= limit.
column_range columns_in_slice(const planned_slice& s, std::uint32_t i, std::uint32_t limit, double inverse_lower,
                              double inverse_upper) noexcept {
  const double row = i;
  // last: the largest j <= limit with i/j above lower_boundary, or on it when the tie is inside.
  double last = floor_of_quotient(row, s.lower_boundary, inverse_lower);
  if (last * s.lower_boundary == row && !s.lower_tie_inside) last -= 1;
  // first: the smallest j >= 1 with i/j below upper_boundary, or on it when the tie is inside.
  const double below_upper = floor_of_quotient(row, s.upper_boundary, inverse_upper);
  double first = below_upper + 1;
  if (below_upper * s.upper_boundary == row && s.upper_tie_inside) first = below_upper;
  const double beyond = static_cast<double>(limit) + 1;
  first = first < 1 ? 1 : (first > beyond ? beyond : first);
  last = last > limit ? limit : last;
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

// The rows i of column j whose quotient lands in the slice, 1 <= i <= limit: i above
// j * lower_boundary (or on it when the tie is inside) and below j * upper_boundary (or on it when
// the tie is inside). Both products are exact (planned_slice), and so is everything after them.
struct row_range {
  std::uint32_t first;  // empty when first > last
  std::uint32_t last;
};
row_range rows_in_column(const planned_slice& s, std::uint32_t j, std::uint32_t limit) noexcept {
  const double lower_product = j * s.lower_boundary;
  const double upper_product = j * s.upper_boundary;
  double first = std::floor(lower_product) + 1;
  if (first - 1 == lower_product && s.lower_tie_inside) first = lower_product;
  double last = std::ceil(upper_product) - 1;
  if (last + 1 == upper_product && s.upper_tie_inside) last = upper_product;
  const double beyond = static_cast<double>(limit) + 1;
  first = first < 1 ? 1 : (first > beyond ? beyond : first);
  last = last > limit ? limit : last;
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

// The columns of row i + 1 from those of row i: both ends only move up as i grows, and by at
// most one column when the slice lies above 1, so two exact comparisons settle them.
void advance_columns(const planned_slice& s, std::uint32_t next_row, std::uint32_t limit, column_range& columns) noexcept {
  const double row = next_row;
  while (columns.last < limit && reaches_lower(s, row, columns.last + 1)) ++columns.last;
  while (columns.first <= limit && !within_upper(s, row, columns.first)) ++columns.first;
}

// 2. Counting, shared by the line counters. -------------------------------------------------------

// What follows a count that exceeds the slice's highest. Along a row: the count is a new
// highest, and its pair is offered at once. By columns: the pair is kept if it is the strip's
// earliest yet for that count, and the offers wait for the end of the strip (section 3).
template <bool by_columns, class Counter>
[[gnu::always_inline]] inline void note_count_above(slice_cells<Counter>& slice, std::uint64_t count,
                                                    std::uint32_t i, std::uint32_t j) noexcept {
  if constexpr (by_columns) {
    // A strip adds at most one fraction to a cell per row (section 3, (b)), so slot <= strip_rows.
    const std::uint64_t slot = count - slice.highest;
    COLLISION_ASSERT(slot >= 1 && slot <= strip_rows);  // else past the end of strip_earliest
    const std::uint64_t code = pair_code_of(i, j);
    if (code < slice.strip_earliest[slot]) slice.strip_earliest[slot] = code;
    if (slot > slice.strip_top) slice.strip_top = slot;
  } else {
    slice.highest = count;
    slice.records->offer(count, i, j);
  }
}

// Counts one reduced fraction i/j on `cell`.
template <bool by_columns, class Counter>
[[gnu::always_inline]] inline void count_fraction(slice_cells<Counter>& slice, Counter& cell, std::uint32_t i,
                                                  std::uint32_t j) noexcept {
  const Counter count = ++cell;
  if (count > slice.highest) [[unlikely]] note_count_above<by_columns>(slice, count, i, j);
}

// One fraction at a time: the reference for every other line counter, and their way with short
// lines.
template <const format_layout& F, bool by_columns, class Counter>
void count_line_scalar(const line_span& line, slice_cells<Counter>& slice) noexcept {
  for (std::uint32_t m = line.first; m <= line.last; m += line.step) {
    if (divisible_by_any(line.tests_begin, line.tests_end, m)) continue;
    const std::uint32_t i = by_columns ? m : line.fixed;
    const std::uint32_t j = by_columns ? line.fixed : m;
    count_fraction<by_columns>(slice, slice.cells[quotient_key<F>(i, j, slice.key) - slice.key_base], i, j);
  }
}

// Counts a run of packed fractions in ascending order along a line: the cells
// packed_cell[0 .. packed) of the reduced fractions among blocks of `lanes` fractions each, block b
// starting at run_first + b * lanes * step along the line `fixed`, with masks[b] marking its
// reduced fractions. The loop does nothing per fraction but count and compare, in order, so a
// cell met twice in a run (possible in the narrow formats) counts right; the pair of a count above
// the slice's highest is found again from the masks, which happens only when the slice's highest
// count grows.
template <bool cells_repeat, bool by_columns, class Counter>
[[gnu::always_inline]] inline void count_packed(slice_cells<Counter>& slice, int packed, const unsigned* masks,
                                                int lanes, std::uint32_t fixed, std::uint32_t run_first,
                                                std::uint32_t step) noexcept {
  static_assert(!(cells_repeat && by_columns), "only binary32 slices are swept by columns");
  Counter* const cells = slice.cells;
  const std::int32_t* const packed_cell = slice.packed_cell;
  std::uint64_t highest = slice.highest;
  // The place along the line of fraction f: the (f - before)-th set lane of the block whose masks
  // take it past f. Offers come with f ascending, so the search for the block goes on from where
  // the last one ended: in the narrow formats a run may offer thousands of counts, and a search
  // from the first block for each cost a large share of a bfloat16 sweep
  // (docs/bench/2026-12-20-figures-from-comments.md).
  int block = 0;
  int before = 0;
  const auto moving_of = [&](int f) {
    while (before + __builtin_popcount(masks[block]) <= f) before += __builtin_popcount(masks[block++]);
    unsigned mask = masks[block];
    for (int skip = before; skip < f; ++skip) mask &= mask - 1;
    const auto lane = static_cast<std::uint32_t>(__builtin_ctz(mask));
    return run_first + (static_cast<std::uint32_t>(block * lanes) + lane) * step;
  };
  if constexpr (cells_repeat) {
    // In the narrow formats many neighbouring columns of a row share a cell, and since i/j falls
    // as j grows they come one after another: each run is added at once, instead of as a chain of
    // increments each waiting for the last. Counts before + 1 .. after were reached at fractions
    // f .. f + run - 1, and those above the slice's highest are offered, in order.
    for (int f = 0; f < packed;) {
      const std::int32_t cell = packed_cell[f];
      int run = 1;
      while (f + run < packed && packed_cell[f + run] == cell) ++run;
      const std::uint64_t before = cells[cell];
      const std::uint64_t after = before + static_cast<std::uint64_t>(run);
      cells[cell] = static_cast<Counter>(after);  // at most the slice's count bound, which Counter holds
      if (after > highest) [[unlikely]] {
        for (std::uint64_t count = (highest > before ? highest : before) + 1; count <= after; ++count) {
          slice.records->offer(count, fixed, moving_of(f + static_cast<int>(count - before) - 1));
        }
        highest = after;
      }
      f += run;
    }
    slice.highest = highest;
  } else {
    // 16-bit counters compare in 32 bits: their slices' highest count is below 2^16 too.
    using count_type = std::conditional_t<sizeof(Counter) == 2, unsigned, std::uint64_t>;
    count_type count = 0;
    // Each call leaves count <= highest unless it stopped on a count above it. Along a row that
    // count is the new highest; by columns the threshold stays the strip's starting highest.
    for (int f = 0; f < packed;) {
      f = count_until_above(cells, packed_cell, f, packed, static_cast<count_type>(highest), count);
      if (count > highest) [[unlikely]] {
        const std::uint32_t moving = moving_of(f - 1);
        if constexpr (by_columns) {
          note_count_above<true>(slice, count, moving, fixed);
        } else {
          highest = count;
          slice.records->offer(count, fixed, moving);
        }
      }
    }
    if constexpr (!by_columns) slice.highest = highest;
  }
}

// Counts a line in blocks of Lanes::width fractions (Lanes::cells_repeat: whether neighbouring
// fractions often share a cell, as in the narrow formats). `lanes` tests a block's fractions for
// coprimality, computes their cells and stores the cells of the reduced ones packed, returning
// their mask; runs of up to Lanes::run_blocks blocks are then counted by count_packed.
template <bool by_columns, class Lanes, class Counter>
[[gnu::always_inline]] inline void count_line_in_blocks(const line_span& line, slice_cells<Counter>& slice,
                                                        const Lanes& lanes) noexcept {
  constexpr int width = Lanes::width;
  constexpr int run_blocks = Lanes::run_blocks;
  constexpr unsigned all_lanes = (1u << width) - 1;
  // One block of slack: each block stores all its lanes, packed ones first.
  static_assert((run_blocks + 1) * width <= slice_cells<Counter>::packing_room);
  std::int32_t* const packed_cell = slice.packed_cell;
  unsigned masks[run_blocks];
  const std::uint32_t block_length = width * line.step;
  // Every block is whole but the last, which a mask cuts; its lanes past `last` divide
  // harmlessly and count nothing.
  const std::uint32_t length = ((line.last - line.first) >> (line.step - 1)) + 1;  // step is 1 or 2
  std::uint32_t blocks_left = (length + width - 1) / width;
  const unsigned last_live = all_lanes >> ((width - length % width) % width);
  std::uint32_t m = line.first;
  while (blocks_left != 0) {
    const std::uint32_t run_first = m;
    const int blocks = blocks_left < run_blocks ? static_cast<int>(blocks_left) : run_blocks;
    blocks_left -= static_cast<std::uint32_t>(blocks);
    int packed = 0;
    for (int b = 0; b < blocks; ++b, m += block_length) {
      const unsigned live = (b + 1 == blocks && blocks_left == 0) ? last_live : all_lanes;
      const unsigned mask = lanes.pack(m, live, packed_cell + packed);
      masks[b] = mask;
      packed += __builtin_popcount(mask);
    }
    count_packed<Lanes::cells_repeat, by_columns>(slice, packed, masks, width, line.fixed, run_first, line.step);
  }
}

// 3. The walk by columns, above 1. ----------------------------------------------------------------
//
// Above 1 the rows of a slice are short: row i meets about (i/v) * w columns, v being the slice's
// value and w its relative width (1/64 to 1/128 for the default slices), while column j meets
// about j * v * w rows, v times as many; most rows cost more to set up than to count. Such slices
// are swept in strips of at most strip_rows rows, ascending; each strip column by column (j
// ascending), each column by rows ascending. A column's stretch of a strip also lands on nearby
// cells, which a row, spread over the whole slice, does not: even where rows are as long as the
// strips' columns (v near 1) the strips cost no more. Counts and offers are those of the row walk
// when the slice lies above 1 and all its rows are below 2^(precision - 1) (walks_by_columns):
//
// (a) Each cell meets its fractions in walk order. Take two in one cell, (i1, j1) and (i2, j2)
//     with i1 < i2. If j2 <= j1, then i2/j2 >= (i1 + 1)/j1, a ratio to i1/j1 of at least
//     1 + 1/i1 >= 1 + 2^(1-p) / (1 - 2^(1-p)) for i1 < 2^(p-1) (p the precision). But the ratio
//     of a cell's upper boundary to its lower one is at most (1 + a) / (1 - a) = 1 + 2a / (1 - a)
//     with a = half the spacing over the value <= 2^-p, which is 1 + 2^(1-p) / (1 - 2^-p), less.
//     So j1 < j2, and the strip's order (column, then row) agrees with walk order (row, then
//     column) on each cell; strips come in walk order. Every cell reaches each count at the same
//     pair as in the row walk.
// (b) In one row two fractions i/j1 and i/j2, j1 < j2, have a ratio of 1 + 1/j1 or more, and
//     j1 <= i < 2^(p-1) above 1: by the same bound they are in different cells. A strip adds at
//     most one fraction per row to a cell, so at most strip_rows.
// (c) Offers. Let h be the slice's highest count before the strip. Every k <= h was reached in an
//     earlier strip, earlier in walk order than anything in this one. For k > h the strip notes
//     every fraction that takes a cell above h (note_count_above), and by (a) the earliest of
//     those reaching k is the slice's first pair for k; by (b) k - h <= strip_rows. The strip
//     offers them for k ascending, as the row walk does, and their pairs ascend too: the cell that
//     reached k reached k - 1 before, in this strip when k - 1 > h.
template <const format_layout& F>
bool walks_by_columns(const planned_slice& s) noexcept {
  return F.hardware_binary32 && s.lower_boundary >= 1 && s.row_last < F.binade_keys();
}

// Sweeps rows first_row .. last_row (at most strip_rows of them) by columns, and offers the
// counts above the slice's highest that they reach.
template <class LineCounter, const format_layout& F, class Counter>
void sweep_strip(const planned_slice& s, const sweep_context& context, std::uint32_t first_row,
                 std::uint32_t last_row, double inverse_lower, double inverse_upper, slice_cells<Counter>& slice,
                 slice_outcome& outcome) noexcept {
  const std::uint32_t limit = context.shape.limit;
  // The strip's columns run from the first of its first row to the last of its last row: both
  // ends of a row's columns only move up as i grows.
  const std::uint32_t first_column = columns_in_slice(s, first_row, limit, inverse_lower, inverse_upper).first;
  const std::uint32_t last_column = columns_in_slice(s, last_row, limit, inverse_lower, inverse_upper).last;
  slice.strip_top = 0;
  for (std::uint32_t j = first_column; j <= last_column; ++j) {  // last_column <= limit < 2^32 - 1
    const row_range rows = rows_in_column(s, j, limit);
    const std::uint32_t bottom = rows.first < first_row ? first_row : rows.first;
    const std::uint32_t top = rows.last > last_row ? last_row : rows.last;
    if (bottom > top) continue;
    line_span column{j, bottom, top, 1, context.primes->tests_begin(j), context.primes->tests_end(j)};
    outcome.pairs_visited += column.last - column.first + 1;
    if ((j & 1) == 0) {  // only odd rows can be coprime with an even column
      column.first |= 1;
      column.step = 2;
    }
    if (column.first <= column.last) LineCounter::template count<F, true>(column, slice);
  }
  for (std::uint64_t k = 1; k <= slice.strip_top; ++k) {
    const std::uint64_t code = slice.strip_earliest[k];
    slice.records->offer(slice.highest + k, code_row(code), code_column(code));
    slice.strip_earliest[k] = no_earlier_pair;
  }
  slice.highest += slice.strip_top;
}

// 4. The walk. -----------------------------------------------------------------------------------

// Sweeps the slice, rows ascending, or by strips of rows where that gives the same (section 3;
// see slice_sweeper.hpp).
template <class LineCounter, const format_layout& F, class Counter>
slice_outcome walk_slice(const planned_slice& s, const sweep_context& context, Counter* cells) noexcept {
  const std::uint32_t limit = context.shape.limit;
  slice_outcome outcome;

  // The slice's work, as progress counts it once the slice has finished (a stopped slice is swept
  // again, so it counts nothing): the estimated pairs of the rows behind, so that a slice swept to
  // its last row weighs exactly its estimate, a pruned one only the rows it swept.
  const auto estimate = static_cast<std::uint64_t>(s.estimated_pairs);
  const auto report_through = [&](std::uint32_t rows_done) {
    auto now = static_cast<std::uint64_t>(estimated_pairs_in_rows(s, limit, 0, rows_done));
    if (now > estimate || rows_done == limit) now = estimate;
    outcome.work = std::max(outcome.work, now);
  };

  // 4.1. Whether the slice can matter at all, from what the table knows already.
  std::uint64_t highest_relevant = s.count_bound;
  counted_bound_memo counted;
  std::uint32_t rows_needed =
      context.shape.prunes ? last_row_needed(s, context.shape, *context.records, 0, 0, highest_relevant, &counted)
                           : s.row_last;
  if (rows_needed == 0) return outcome;

  slice_cells<Counter> slice{cells, s.key_first, key_rounding_of(context.shape), 0, context.records, 0, nullptr, {}};
  const double inverse_lower = 1.0 / s.lower_boundary;
  const double inverse_upper = 1.0 / s.upper_boundary;
  // Pruning is decided every so many rows: often enough to stop soon after the shared table
  // allows it, rarely enough that the scan of the table costs nothing next to the rows. Long rows
  // (a million columns at N = 10^6) bring the check forward after so many pairs, so that a stop
  // asked for is seen within milliseconds.
  constexpr std::uint32_t check_interval = 64;
  constexpr std::uint64_t check_pairs = std::uint64_t{1} << 22;
  bool stopped = false;
  std::uint32_t i = s.row_first;  // the walk has swept rows through i
  // The check after row i: false when the run stops; else how far the slice still matters.
  const auto check_goes_on = [&] {
    if (context.stop != nullptr && context.stop->load(std::memory_order_relaxed)) return false;
    if (context.shape.prunes) {
      rows_needed = last_row_needed(s, context.shape, *context.records, i, slice.highest, highest_relevant, &counted);
    }
    report_through(i);
    return true;
  };

  if (walks_by_columns<F>(s)) {
    // 4.2. By strips of rows (section 3), each one checked after. Only binary32 slices qualify.
    if constexpr (F.hardware_binary32) {
      std::uint64_t strip_earliest[strip_rows + 1];
      for (std::uint64_t& earliest : strip_earliest) earliest = no_earlier_pair;
      slice.strip_earliest = strip_earliest;
      for (std::uint32_t first_row = s.row_first;; first_row = i + 1) {
        std::uint32_t last_row = s.row_last - first_row < strip_rows ? s.row_last : first_row + (strip_rows - 1);
        if (last_row > rows_needed) last_row = rows_needed > first_row ? rows_needed : first_row;
        sweep_strip<LineCounter, F>(s, context, first_row, last_row, inverse_lower, inverse_upper, slice, outcome);
        i = last_row;
        if (!check_goes_on()) {
          stopped = true;
          break;
        }
        if (i >= s.row_last || i >= rows_needed) break;
      }
    }
  } else {
    // 4.2. Row by row. Above 1 most rows of a slice hold no column or one: the columns are
    // carried from row to row, and a run of empty rows is skipped at once. Below 1 every row
    // crosses the slice in a run of columns, computed afresh.
    const bool carry_columns = s.lower_boundary >= 1;
    std::uint64_t pairs_at_check = 0;
    std::uint32_t next_check = s.row_first + check_interval;
    column_range columns = columns_in_slice(s, i, limit, inverse_lower, inverse_upper);
    for (;;) {
      if (columns.first <= columns.last) {
        outcome.pairs_visited += columns.last - columns.first + 1;
        line_span row{i, columns.first, columns.last, 1, context.primes->tests_begin(i), context.primes->tests_end(i)};
        if ((i & 1) == 0) {  // only odd columns can be coprime with an even row
          row.first |= 1;
          row.step = 2;
        }
        if (row.first <= row.last) LineCounter::template count<F, false>(row, slice);
      } else if (carry_columns) {
        // Empty until column last + 1 reaches key_first: at the first row above
        // (last + 1) * lower_boundary, or on it when the tie rounds up (an exact product).
        if (columns.last >= limit) break;
        const double product = (columns.last + 1) * s.lower_boundary;
        const double below = std::floor(product);
        const double entry = below + ((product == below && s.lower_tie_inside) ? 0.0 : 1.0);
        i = entry > s.row_last ? s.row_last : static_cast<std::uint32_t>(entry) - 1;  // rows through i are done
      }
      if (i >= next_check || outcome.pairs_visited - pairs_at_check >= check_pairs) {
        if (!check_goes_on()) {
          stopped = true;
          break;
        }
        next_check = i + check_interval;
        pairs_at_check = outcome.pairs_visited;
      }
      if (i >= s.row_last || i >= rows_needed) break;
      ++i;
      if (carry_columns) {
        advance_columns(s, i, limit, columns);
      } else {
        columns = columns_in_slice(s, i, limit, inverse_lower, inverse_upper);
      }
    }
  }
  if (!stopped) report_through(context.shape.prunes ? i : limit);

  // 4.3. The figures, and the counters left zero for the next slice, in one pass. Blocks keep the
  // sums in 32 bits, which vectorises: a block of 2^16 cells holds at most 2^16 * count_bound
  // fractions, and only 16-bit counters (count_bound < 2^16) take this path.
  const std::uint32_t cell_count = s.key_last - s.key_first + 1;
  if (context.census != nullptr && !stopped) {
    census_add_slice(*context.census, cells, static_cast<int>(sizeof(Counter)), cell_count, s.key_first);
  }
  constexpr std::uint32_t block = 1u << 16;
  for (std::uint32_t start = 0; start < cell_count; start += block) {
    const std::uint32_t end = cell_count - start < block ? cell_count : start + block;
    if constexpr (sizeof(Counter) == 2) {
      std::uint32_t sum = 0;
      std::uint32_t occupied = 0;
      for (std::uint32_t c = start; c < end; ++c) {
        sum += cells[c];
        occupied += cells[c] != 0;
        cells[c] = 0;
      }
      outcome.reduced_fractions += sum;
      outcome.distinct_quotients += occupied;
    } else {
      for (std::uint32_t c = start; c < end; ++c) {
        outcome.reduced_fractions += cells[c];
        outcome.distinct_quotients += cells[c] != 0;
        cells[c] = 0;
      }
    }
  }
  outcome.finished = !stopped;
  return outcome;
}

// The walk for the slice's format and counter width: the entry point of each instruction set.
template <class LineCounter>
slice_outcome sweep_slice_with(const planned_slice& s, const sweep_context& context, void* counters,
                               int counter_bytes) noexcept {
  return visit_layout(context.shape.format, context.shape.rounding, [&]<const format_layout& F>() {
    switch (counter_bytes) {
      case 2: return walk_slice<LineCounter, F>(s, context, static_cast<std::uint16_t*>(counters));
      case 4: return walk_slice<LineCounter, F>(s, context, static_cast<std::uint32_t*>(counters));
      default: return walk_slice<LineCounter, F>(s, context, static_cast<std::uint64_t*>(counters));
    }
  });
}

}  // namespace
}  // namespace collision::detail
