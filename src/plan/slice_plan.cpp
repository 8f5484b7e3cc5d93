// The plan of slices: their keys, boundaries and count bounds, and the order threads take them in.
#include "plan/slice_plan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <new>

#include "checked/checked.hpp"
#include "formats/cell_edges.hpp"
#include "plan/pruning.hpp"
#include "threads/for_each_on_threads.hpp"

namespace collision::detail {

namespace {

// The area of { (t, j) : 0 <= t <= rows, 0 <= j <= min(limit, t / boundary) }.
double area_below(double boundary, double limit, double rows) noexcept {
  const double corner = limit * boundary;  // the row where t / boundary reaches the limit
  if (rows <= corner) return rows * rows / (2 * boundary);
  return limit * corner / 2 + limit * (rows - corner);
}

}  // namespace

double estimated_pairs_in_rows(const planned_slice& slice, std::uint32_t limit, std::uint32_t rows_begin,
                               std::uint32_t rows_end) noexcept {
  const auto band = [&](double rows) {
    return area_below(slice.lower_boundary, limit, rows) - area_below(slice.upper_boundary, limit, rows);
  };
  return std::max(0.0, band(rows_end) - band(rows_begin));
}

std::uint32_t default_slice_cells(const run_shape& shape) {
  const std::uint32_t limit = shape.limit;
  // 1. Near 1 a row crosses a slice of c cells in about N * c * 2^-23 columns (binary32). Rows of
  //    about two thousand columns keep the cost of starting a row small next to counting it (its
  //    times: docs/bench/2026-12-20-tuning-notes.md), and no longer ones are needed:
  //    c = 2^34 / N, rounded down to a power of two, at most 2^17. That is 256 KiB of 16-bit
  //    counters, well inside a 1 MiB L2 cache; larger bounds get narrower slices, so that a
  //    slice's work grows as N rather than N^2 (a stopped run sweeps its slices in progress
  //    again, and many machines need many slices).
  const std::uint64_t row_columns_cells = std::bit_floor((std::uint64_t{1} << 34) / limit);
  const std::uint32_t cache_cells = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(row_columns_cells, 1u << 10, 1u << 17));
  // 2. Enough slices for 16 threads to take 32 each, so that the narrow formats, with their few
  //    keys, still spread over every thread. The plan depends on the bound and the format only.
  constexpr std::uint64_t nominal_slices = 16 * 32;
  const std::uint64_t per_slice = shape.keys.size() / nominal_slices;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per_slice, 16, cache_cells));
}

std::vector<planned_slice> plan_run(const run_shape& shape, std::uint32_t slice_cells, unsigned threads) {
  const std::uint32_t cells = slice_cells != 0 ? slice_cells : default_slice_cells(shape);
  const std::uint32_t widest = slice_cells != 0 ? cells : std::max(cells, widest_default_slice_cells);
  return plan_slices(shape, cells, widest, threads);
}

planned_slice describe_slice(const run_shape& shape, std::uint32_t first, std::uint32_t last) {
  const std::uint32_t limit = shape.limit;
  const number_format format = shape.format;
  planned_slice s{};
  s.key_first = first;
  s.key_last = last;
  const cell_edge lower = lower_edge(first, format, shape.rounding);
  const cell_edge upper = upper_edge(last, format, shape.rounding);
  s.lower_boundary = lower.value;
  s.upper_boundary = upper.value;
  s.lower_tie_inside = lower.inside;
  s.upper_tie_inside = upper.inside;
  s.widest_cell = key_value(last + 1, format) - key_value(last, format);
  // The count bound (pruning.hpp) takes w * q and w * q^2 as exact, and w as the widest cell:
  // w a power of two, q <= limit <= 2^24, and the cell of key_last, the widest, no wider.
  COLLISION_ASSERT(limit <= (std::uint32_t{1} << 24));
  COLLISION_ASSERT(s.widest_cell > 0 && std::ldexp(1.0, std::ilogb(s.widest_cell)) == s.widest_cell);
  COLLISION_ASSERT(upper.value - lower_edge(last, format, shape.rounding).value <= s.widest_cell);
  const denominator_windows windows = denominator_windows_of(s, limit);
  s.window_width = windows.width;
  s.window_fractions = windows.fractions;
  s.count_bound = count_bound_by_row(s, limit, limit);
  // Row i reaches the slice only if i / 1 >= lower_boundary and i / limit <= upper_boundary;
  // limit * upper_boundary is exact.
  s.row_first = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(s.lower_boundary)));
  s.row_last = static_cast<std::uint32_t>(
      std::min<double>(limit, std::ceil(static_cast<double>(limit) * s.upper_boundary)));
  s.estimated_pairs = estimated_pairs_in_rows(s, limit, 0, limit);
  return s;
}

std::vector<planned_slice> plan_slices(const run_shape& shape, std::uint32_t cells, std::uint32_t widest_cells,
                                       unsigned threads) {
  COLLISION_ASSERT(cells >= 1);
  const bool cut_where_bounds_fall = shape.prunes;
  const std::uint32_t binade_keys = shape.layout.binade_keys();
  // The slice that opens a binade spans 2^-16 of it: for binary32, the 128 cells just above a
  // power of two, where fractions (n + 1) / n times that power crowd.
  const std::uint32_t opening_keys = std::clamp<std::uint32_t>(binade_keys >> 16, 1, cells);
  const std::uint32_t key_first = shape.keys.first;
  const std::uint32_t key_last = shape.keys.last;

  auto make = [&](std::uint32_t first, std::uint32_t last) { return describe_slice(shape, first, last); };

  // 1. The key ranges, in key order: the openings of the binades, then the rest.
  std::vector<key_range> opening;
  std::vector<key_range> rest;
  std::uint32_t key = key_first;
  while (key <= key_last) {
    const std::uint32_t binade_end = (key / binade_keys + 1) * binade_keys - 1;  // last key of the binade
    const std::uint32_t end = std::min(binade_end, key_last);
    if (key % binade_keys == 0 && key / binade_keys != 0) {  // starts at a power of two
      const std::uint32_t last = std::min(end, key + opening_keys - 1);
      opening.push_back({key, last});
      key = last + 1;
    }
    // Above 2 a row crosses a slice in fewer columns the higher the binade: wider slices there
    // keep rows long, and their counters are touched sparsely.
    const std::uint32_t binade = key / binade_keys;
    const std::uint32_t one = static_cast<std::uint32_t>(1 - shape.layout.min_exponent);  // binade of 1
    const int doublings = binade > one ? static_cast<int>(std::min<std::uint32_t>(binade - one, 8)) : 0;
    const std::uint32_t binade_cells =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cells} << doublings, std::max(cells, widest_cells)));
    // The first 2 * binade_cells keys after a power of two are cut four times finer, when that
    // leaves slices of at least 2^12 keys. Counts crowd there, and the record pairs found there
    // are what lets every other slice stop early; narrow slices finish sooner and spread over
    // more threads, so that the table is nearly complete before most slices start. Eight times
    // finer saves little more, and loses it to the cost of starting shorter rows (the counts of
    // updates: docs/bench/2026-12-20-tuning-notes.md).
    const std::uint32_t binade_first = key / binade_keys * binade_keys;
    const std::uint32_t crowded_keys = 2 * binade_cells;
    const std::uint32_t crowded_cells = binade_cells / 4 >= (1u << 12) ? binade_cells / 4 : binade_cells;
    while (key <= end) {
      const std::uint32_t width = key - binade_first < crowded_keys ? crowded_cells : binade_cells;
      const std::uint32_t last = std::min<std::uint64_t>(end, std::uint64_t{key} + width - 1);
      rest.push_back({key, last});
      key = last + 1;
    }
    if (end == UINT32_MAX) break;
  }
  // 2. The slices of each range. A range is cut in four while a quarter of it has a count bound
  //    at most 9/10 of the whole's and the quarters keep 2^12 keys: near a fraction of small
  //    denominator the bound is high, and the quarters away from it take a far lower one, which
  //    spares most of the counting of a pruned run. With every pair visited, narrower slices only
  //    cost more rows to start, so that run is not cut. The windows that set the bounds cost
  //    enough, slice after slice, that threads share the ranges; the slices do not depend on how
  //    many. (The figures: docs/bench/2026-12-20-figures-from-comments.md.)
  constexpr std::uint32_t least_quarter_keys = 1u << 12;
  // Each slice is made once: the quarters made to judge a cut are the ones then judged in turn.
  const auto cut = [&](auto&& self, const planned_slice& whole, std::vector<planned_slice>& out) -> void {
    const std::uint32_t first = whole.key_first;
    const std::uint32_t last = whole.key_last;
    const std::uint32_t quarter = (last - first + 1) / 4;
    if (cut_where_bounds_fall && quarter >= least_quarter_keys) {
      planned_slice parts[4];
      std::uint64_t least = UINT64_MAX;
      for (std::uint32_t part = 0; part < 4; ++part) {
        parts[part] = make(first + part * quarter, part == 3 ? last : first + (part + 1) * quarter - 1);
        least = std::min(least, parts[part].count_bound);
      }
      // least <= 9/10 of the whole's, that is least <= floor(9 b / 10) = b - ceil(b / 10), without
      // forming 9 b, which overflows at the largest bounds.
      const std::uint64_t bound = whole.count_bound;
      if (least <= bound - (bound / 10 + (bound % 10 != 0))) {
        for (const planned_slice& part : parts) self(self, part, out);
        return;
      }
    }
    out.push_back(whole);
  };
  std::vector<key_range> ranges = opening;
  ranges.insert(ranges.end(), rest.begin(), rest.end());
  std::vector<std::vector<planned_slice>> slices_of_range(ranges.size());
  std::vector<char> range_done(ranges.size(), 0);
  // A range whose slices did not fit in memory is left to the calling thread, below, where the
  // failure reaches the caller as it would without helpers.
  const auto cut_range = [&](std::size_t r, unsigned) noexcept {
    try {
      cut(cut, make(ranges[r].first, ranges[r].last), slices_of_range[r]);
      range_done[r] = 1;
    } catch (const std::bad_alloc&) {
      slices_of_range[r] = {};
    }
  };
  // A helper's start and end cost as much as making some 400 slices (a range cut where bounds
  // fall makes about 6). Each thread gets at least four times that, 1600 = 4 * 400, so that a
  // small plan (every pair visited: one slice a range) is not slowed by helpers (the times:
  // docs/bench/2026-12-20-tuning-notes.md).
  constexpr std::size_t slices_made_per_thread = 1600;
  const std::size_t slices_made_per_range = cut_where_bounds_fall ? 6 : 1;
  const std::size_t threads_wanted = ranges.size() * slices_made_per_range / slices_made_per_thread + 1;
  for_each_on_threads(ranges.size(), static_cast<unsigned>(std::min<std::size_t>(threads, threads_wanted)),
                      cut_range);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    if (!range_done[r]) cut(cut, make(ranges[r].first, ranges[r].last), slices_of_range[r]);
  }

  // 3. The order: the openings first, then the rest, each group by count bound, largest first,
  //    and in key order where bounds are equal. What is sorted is each slice's bound and place
  //    in key order, not the slice: a fraction of the bytes to move, on this one thread.
  std::size_t slice_count = 0;
  std::size_t opening_slices = 0;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    slice_count += slices_of_range[r].size();
    if (r + 1 == opening.size()) opening_slices = slice_count;
  }
  struct bound_and_place {
    std::uint64_t bound;
    std::size_t place;
    const planned_slice* slice;
  };
  std::vector<bound_and_place> order;
  order.reserve(slice_count);
  for (const std::vector<planned_slice>& range_slices : slices_of_range) {
    for (const planned_slice& s : range_slices) order.push_back({s.count_bound, order.size(), &s});
  }
  const auto earlier = [](const bound_and_place& a, const bound_and_place& b) {
    return a.bound != b.bound ? a.bound > b.bound : a.place < b.place;
  };
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(opening_slices), earlier);
  std::sort(order.begin() + static_cast<std::ptrdiff_t>(opening_slices), order.end(), earlier);
  std::vector<planned_slice> plan;
  plan.reserve(slice_count);
  for (const bound_and_place& o : order) plan.push_back(*o.slice);
  return plan;
}

}  // namespace collision::detail
