// The slice walk, written once: rows, their column ranges, pruning, progress and the final pass,
// generic over the row counter that each instruction set supplies.
//
// Included by the translation units of kernels/, each built with its own instruction-set flags.
// Everything here has internal linkage (an unnamed namespace), so no copy compiled with one set
// of flags can be merged by the linker into code that runs on a processor without them. The
// walk holds no intrinsics; the row counters (row_counter_*.cpp) hold nothing but them.
//
// A row counter is a type R with
//   template <const format_layout& F, class Counter>
//   static void count(const row_span& row, slice_cells<Counter>& cells) noexcept;
// which counts every reduced fraction of the row on its cell, in ascending column order as far as
// the offers to the table can tell (see count_packed).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "formats/format_layout.hpp"
#include "formats/format_rounding.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"

namespace collision::detail {
namespace {

// The columns of one row that land in the slice: j = first, first + step, ..., up to last.
struct row_span {
  std::uint32_t row;
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t step;  // 2 when the row is even (a fraction with both terms even is not reduced)
  const odd_prime_test* tests_begin;  // the odd primes of the row
  const odd_prime_test* tests_end;
};

// The counters of a slice, what offering a pair needs, and room for the row counters to pack the
// cells of a run of columns in (kept here, once per slice, so that counting a row needs no large
// stack frame of its own).
template <class Counter>
struct slice_cells {
  static constexpr int packing_room = 1024;
  Counter* cells;            // the count of key k is cells[k - key_base]
  std::uint32_t key_base;
  std::uint64_t highest;     // the slice's highest count so far
  record_table* records;
  alignas(64) std::int32_t packed_cell[packing_room];
};

// 1. Column ranges. -----------------------------------------------------------------------------

struct column_range {
  std::uint32_t first;  // empty when first > last
  std::uint32_t last;
};

// Whether i/j rounds to key_first or above, and to key_last or below: exact (see slice_task).
bool reaches_lower(const slice_task& s, double row, std::uint32_t j) noexcept {
  const double product = j * s.lower_boundary;
  return row > product || (row == product && s.lower_tie_inside);
}
bool within_upper(const slice_task& s, double row, std::uint32_t j) noexcept {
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
                  layout_is_sound(binary16_layout),
              "boundaries of at most 26 significant bits, rows up to 2^24");
double floor_of_quotient(double row, double boundary, double inverse) noexcept {
  const double below = std::floor(row * inverse);
  return (below + 1) * boundary == row ? below + 1 : below;
}

// The columns j of row i whose quotient lands in the slice, 1 <= j <= limit.
column_range columns_in_slice(const slice_task& s, std::uint32_t i, std::uint32_t limit, double inverse_lower,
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

// The columns of row i + 1 from those of row i: both ends only move up as i grows, and by at
// most one column when the slice lies above 1, so two exact comparisons settle them.
void advance_columns(const slice_task& s, std::uint32_t next_row, std::uint32_t limit, column_range& columns) noexcept {
  const double row = next_row;
  while (columns.last < limit && reaches_lower(s, row, columns.last + 1)) ++columns.last;
  while (columns.first <= limit && !within_upper(s, row, columns.first)) ++columns.first;
}

// 2. Counting, shared by the row counters. -------------------------------------------------------

// Counts one reduced fraction on `cell`, offering its pair if the slice's highest count grows.
template <class Counter>
[[gnu::always_inline]] inline void count_fraction(slice_cells<Counter>& slice, Counter& cell, std::uint32_t i,
                                                  std::uint32_t j) noexcept {
  const Counter count = ++cell;
  if (count > slice.highest) [[unlikely]] {
    slice.highest = count;
    slice.records->offer(count, i, j);
  }
}

// One column at a time: the reference for every other row counter, and their way with short rows.
template <const format_layout& F, class Counter>
void count_row_scalar(const row_span& row, slice_cells<Counter>& slice) noexcept {
  for (std::uint32_t j = row.first; j <= row.last; j += row.step) {
    if (divisible_by_any(row.tests_begin, row.tests_end, j)) continue;
    count_fraction(slice, slice.cells[quotient_key<F>(row.row, j) - slice.key_base], row.row, j);
  }
}

// Adds one to cells[packed_cell[f]] for f = first, first + 1, ... < end, in order, and stops
// just after the first fraction whose new count exceeds `highest`. Returns the index past the
// last fraction counted, and sets `count` to that fraction's new count (unchanged when none was
// counted), so the caller knows whether it stopped on a record. Each new count fits its cell:
// it is at most the slice's count bound, which 16-bit counters are only used below.
//
// On x86-64 as a loop of four increments, each one load of the index, one load, add and store of
// the cell with the same indexed address, and one compare: about seven instructions an update,
// against ten for the compiler's loop, which extends the index and the count in separate steps
// and tests the loop's end after every fraction. The difference shows when cores are shared
// (all threads busy), where instructions, not the cache, set the pace.
[[gnu::always_inline]] inline int count_until_above(std::uint16_t* cells, const std::int32_t* packed_cell, int first,
                                                    int end, unsigned highest, unsigned& count) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  const std::int32_t* at = packed_cell + first;
  const std::int32_t* const stop = packed_cell + end;
  // The four-at-a-time loop runs while at least four fractions are left: at < stop - 3.
  const std::int32_t* const stop_of_fours = end - first >= 4 ? stop - 3 : at;
  std::uint64_t index;
  asm("cmpq %[fours], %[at]\n\t"
      "jae 5f\n\t"
      "1:\n\t"
      "movl (%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 11f\n\t"
      "movl 4(%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 12f\n\t"
      "movl 8(%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 13f\n\t"
      "movl 12(%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "addq $16, %[at]\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 9f\n\t"
      "cmpq %[fours], %[at]\n\t"
      "jb 1b\n\t"
      // One at a time for the last three or fewer.
      "5:\n\t"
      "cmpq %[stop], %[at]\n\t"
      "jae 9f\n\t"
      "6:\n\t"
      "movl (%[at]), %k[index]\n\t"
      "movzwl (%[cells],%[index],2), %[count]\n\t"
      "incl %[count]\n\t"
      "movw %w[count], (%[cells],%[index],2)\n\t"
      "addq $4, %[at]\n\t"
      "cmpl %[highest], %[count]\n\t"
      "ja 9f\n\t"
      "cmpq %[stop], %[at]\n\t"
      "jb 6b\n\t"
      "jmp 9f\n\t"
      "11:\n\t"
      "addq $4, %[at]\n\t"
      "jmp 9f\n\t"
      "12:\n\t"
      "addq $8, %[at]\n\t"
      "jmp 9f\n\t"
      "13:\n\t"
      "addq $12, %[at]\n\t"
      "9:"
      : [at] "+r"(at), [count] "+r"(count), [index] "=&r"(index)
      : [cells] "r"(cells), [fours] "r"(stop_of_fours), [stop] "r"(stop), [highest] "r"(highest)
      : "cc", "memory");
  return static_cast<int>(at - packed_cell);
#else
  for (int f = first; f < end; ++f) {
    count = ++cells[packed_cell[f]];
    if (count > highest) return f + 1;
  }
  return end;
#endif
}

// The same for wider counters, kept in the plain loop: they serve only slices whose count bound
// reaches 2^16, at bounds in the millions, where rows are long and few fractions reach a cell.
template <class Counter>
[[gnu::always_inline]] inline int count_until_above(Counter* cells, const std::int32_t* packed_cell, int first,
                                                    int end, std::uint64_t highest, std::uint64_t& count) noexcept {
  for (int f = first; f < end; ++f) {
    count = ++cells[packed_cell[f]];
    if (count > highest) return f + 1;
  }
  return end;
}

// Counts a run of packed fractions in ascending column order: the cells packed_cell[0 .. packed)
// of the reduced fractions among blocks of `lanes` columns each, block b starting at column
// run_first + b * lanes * step, with masks[b] marking its reduced fractions. The loop does
// nothing per fraction but count and compare, in order, so a cell met twice in a run (possible in
// the narrow formats) counts right; the column of a pair to offer is found again from the masks,
// which happens only when the slice's highest count grows.
template <bool cells_repeat, class Counter>
[[gnu::always_inline]] inline void count_packed(slice_cells<Counter>& slice, int packed, const unsigned* masks,
                                                int lanes, std::uint32_t i, std::uint32_t run_first,
                                                std::uint32_t step) noexcept {
  Counter* const cells = slice.cells;
  const std::int32_t* const packed_cell = slice.packed_cell;
  std::uint64_t highest = slice.highest;
  // The column of fraction f: the (f - before)-th set lane of the block whose masks take it past f.
  // Offers come with f ascending, so the search for the block goes on from where the last one
  // ended: in the narrow formats a run may offer thousands of counts, and a search from the first
  // block for each took 30% of a bfloat16 sweep.
  int block = 0;
  int before = 0;
  const auto column_of = [&](int f) {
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
          slice.records->offer(count, i, column_of(f + static_cast<int>(count - before) - 1));
        }
        highest = after;
      }
      f += run;
    }
  } else {
    // 16-bit counters compare in 32 bits: their slices' highest count is below 2^16 too.
    using count_type = std::conditional_t<sizeof(Counter) == 2, unsigned, std::uint64_t>;
    count_type count = 0;
    // Each call leaves count <= highest unless it stopped on a record, which raises highest.
    for (int f = 0; f < packed;) {
      f = count_until_above(cells, packed_cell, f, packed, static_cast<count_type>(highest), count);
      if (count > highest) [[unlikely]] {
        highest = count;
        slice.records->offer(count, i, column_of(f - 1));
      }
    }
  }
  slice.highest = highest;
}

// Counts a row in blocks of Lanes::width columns (Lanes::cells_repeat: whether neighbouring
// columns often share a cell, as in the narrow formats). `lanes` tests a block's columns for
// coprimality, computes their cells and stores the cells of the reduced ones packed, returning
// their mask; runs of up to Lanes::run_blocks blocks are then counted by count_packed.
template <class Lanes, class Counter>
[[gnu::always_inline]] inline void count_row_in_blocks(const row_span& row, slice_cells<Counter>& slice,
                                                       const Lanes& lanes) noexcept {
  constexpr int width = Lanes::width;
  constexpr int run_blocks = Lanes::run_blocks;
  constexpr unsigned all_lanes = (1u << width) - 1;
  // One block of slack: each block stores all its lanes, packed ones first.
  static_assert((run_blocks + 1) * width <= slice_cells<Counter>::packing_room);
  std::int32_t* const packed_cell = slice.packed_cell;
  unsigned masks[run_blocks];
  const std::uint32_t block_columns = width * row.step;
  // Every block is whole but the last, which a mask cuts; its lanes past `last` divide
  // harmlessly and count nothing.
  const std::uint32_t columns = ((row.last - row.first) >> (row.step - 1)) + 1;  // step is 1 or 2
  std::uint32_t blocks_left = (columns + width - 1) / width;
  const unsigned last_live = all_lanes >> ((width - columns % width) % width);
  std::uint32_t j = row.first;
  while (blocks_left != 0) {
    const std::uint32_t run_first = j;
    const int blocks = blocks_left < run_blocks ? static_cast<int>(blocks_left) : run_blocks;
    blocks_left -= static_cast<std::uint32_t>(blocks);
    int packed = 0;
    for (int b = 0; b < blocks; ++b, j += block_columns) {
      const unsigned live = (b + 1 == blocks && blocks_left == 0) ? last_live : all_lanes;
      const unsigned mask = lanes.pack(j, live, packed_cell + packed);
      masks[b] = mask;
      packed += __builtin_popcount(mask);
    }
    count_packed<Lanes::cells_repeat>(slice, packed, masks, width, row.row, run_first, row.step);
  }
}

// 3. The walk. -----------------------------------------------------------------------------------

// Sweeps the slice, rows ascending (see slice_sweeper.hpp).
template <class RowCounter, const format_layout& F, class Counter>
slice_outcome walk_slice(const slice_task& s, const sweep_context& context, Counter* cells) noexcept {
  const std::uint32_t limit = context.limit;
  slice_outcome outcome;

  // Progress counts the estimated pairs of the rows behind: a slice swept to its last row adds
  // exactly its estimate, a pruned one only the rows it swept.
  const auto estimate = static_cast<std::uint64_t>(s.estimated_pairs);
  std::uint64_t reported = 0;
  const auto report_through = [&](std::uint32_t rows_done) {
    auto now = static_cast<std::uint64_t>(estimated_pairs_in_rows(s, limit, 0, rows_done));
    if (now > estimate || rows_done == limit) now = estimate;
    if (now > reported) {
      if (context.progress != nullptr) report_progress(context.progress, now - reported);
      reported = now;
      outcome.work = now;
    }
  };

  // 3.1. Whether the slice can matter at all, from what the table knows already.
  std::uint64_t highest_relevant = s.count_bound;
  std::uint32_t rows_needed =
      context.prune ? last_row_needed(s, limit, *context.records, 0, 0, highest_relevant) : s.row_last;
  if (rows_needed == 0) return outcome;

  // 3.2. Rows. Above 1 most rows of a slice hold no column or one: the columns are carried from
  // row to row, and a run of empty rows is skipped at once. Below 1 every row crosses the slice
  // in a run of columns, computed afresh.
  slice_cells<Counter> slice{cells, s.key_first, 0, context.records, {}};
  const double inverse_lower = 1.0 / s.lower_boundary;
  const double inverse_upper = 1.0 / s.upper_boundary;
  const bool carry_columns = s.lower_boundary >= 1;
  // Pruning is decided every so many rows: often enough to stop soon after the shared table
  // allows it, rarely enough that the scan of the table costs nothing next to the rows. Long rows
  // (a million columns at N = 10^6) bring the check forward after so many pairs, so that a stop
  // asked for is seen within milliseconds.
  constexpr std::uint32_t check_interval = 64;
  constexpr std::uint64_t check_pairs = std::uint64_t{1} << 22;
  std::uint64_t pairs_at_check = 0;
  bool stopped = false;
  std::uint32_t next_check = s.row_first + check_interval;
  std::uint32_t i = s.row_first;
  column_range columns = columns_in_slice(s, i, limit, inverse_lower, inverse_upper);
  for (;;) {
    if (columns.first <= columns.last) {
      outcome.pairs_visited += columns.last - columns.first + 1;
      row_span row{i, columns.first, columns.last, 1, context.primes->tests_begin(i), context.primes->tests_end(i)};
      if ((i & 1) == 0) {  // only odd columns can be coprime with an even row
        row.first |= 1;
        row.step = 2;
      }
      if (row.first <= row.last) RowCounter::template count<F>(row, slice);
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
      if (context.stop != nullptr && context.stop->load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      if (context.prune) rows_needed = last_row_needed(s, limit, *context.records, i, slice.highest, highest_relevant);
      report_through(i);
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
  if (!stopped) report_through(context.prune ? i : limit);

  // 3.3. The figures, and the counters left zero for the next slice, in one pass. Blocks keep the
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
template <class RowCounter>
slice_outcome sweep_slice_with(const slice_task& s, const sweep_context& context, void* counters,
                               int counter_bytes) noexcept {
  return visit_layout(context.format, [&]<const format_layout& F>() {
    switch (counter_bytes) {
      case 2: return walk_slice<RowCounter, F>(s, context, static_cast<std::uint16_t*>(counters));
      case 4: return walk_slice<RowCounter, F>(s, context, static_cast<std::uint32_t*>(counters));
      default: return walk_slice<RowCounter, F>(s, context, static_cast<std::uint64_t*>(counters));
    }
  });
}

}  // namespace
}  // namespace collision::detail
