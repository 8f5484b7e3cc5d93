// The plan of slices: their keys, boundaries and count bounds, and the order threads take them in.
#include "plan/slice_plan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "plan/pruning.hpp"

namespace collision::detail {

namespace {

// The area of { (t, j) : 0 <= t <= rows, 0 <= j <= min(limit, t / boundary) }.
double area_below(double boundary, double limit, double rows) noexcept {
  const double corner = limit * boundary;  // the row where t / boundary reaches the limit
  if (rows <= corner) return rows * rows / (2 * boundary);
  return limit * corner / 2 + limit * (rows - corner);
}

}  // namespace

double estimated_pairs_in_rows(const slice_task& slice, std::uint32_t limit, std::uint32_t rows_begin,
                               std::uint32_t rows_end) noexcept {
  const auto band = [&](double rows) {
    return area_below(slice.lower_boundary, limit, rows) - area_below(slice.upper_boundary, limit, rows);
  };
  return std::max(0.0, band(rows_end) - band(rows_begin));
}

std::uint32_t default_slice_cells(std::uint32_t limit, number_format format) {
  // 1. Near 1 a row crosses a slice of c cells in about N * c * 2^-23 columns (binary32). Rows of
  //    about two thousand columns keep the cost of starting a row small next to counting it (with
  //    every pair visited at N = 100000 on one thread, 2^17 cells took 6.6 s against 7.6 s for
  //    2^16), and no longer ones are needed: c = 2^34 / N, rounded down to a power of two, at most
  //    2^17. That is 256 KiB of 16-bit counters, well inside a 1 MiB L2 cache; larger bounds get
  //    narrower slices, so that a slice's work grows as N rather than N^2 (a stopped run sweeps
  //    its slices in progress again, and many machines need many slices).
  const std::uint64_t row_columns_cells = std::bit_floor((std::uint64_t{1} << 34) / limit);
  const std::uint32_t cache_cells = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(row_columns_cells, 1u << 10, 1u << 17));
  // 2. Enough slices for 16 threads to take 32 each, so that the narrow formats, with their few
  //    keys, still spread over every thread. The plan depends on the bound and the format only.
  constexpr std::uint64_t nominal_slices = 16 * 32;
  const std::uint64_t keys =
      std::uint64_t{nearest_key(limit, 1, format)} - nearest_key(1, limit, format) + 1;
  const std::uint64_t per_slice = keys / nominal_slices;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per_slice, 16, cache_cells));
}

std::vector<slice_task> plan_slices(std::uint32_t limit, number_format format, std::uint32_t cells,
                                    std::uint32_t widest_cells) {
  const format_info& f = info(format);
  const std::uint32_t binade_keys = std::uint32_t{1} << (f.precision - 1);
  // The slice that opens a binade spans 2^-16 of it: for binary32, the 128 cells just above a
  // power of two, where fractions (n + 1) / n times that power crowd.
  const std::uint32_t opening_keys = std::clamp<std::uint32_t>(binade_keys >> 16, 1, cells);
  const std::uint32_t key_first = nearest_key(1, limit, format);
  const std::uint32_t key_last = nearest_key(limit, 1, format);

  auto make = [&](std::uint32_t first, std::uint32_t last) {
    slice_task s{};
    s.key_first = first;
    s.key_last = last;
    // Neighbouring values and their midpoints are exact in binary64 (at most 25 bits).
    s.lower_boundary = (key_value(first - 1, format) + key_value(first, format)) / 2;
    s.upper_boundary = (key_value(last, format) + key_value(last + 1, format)) / 2;
    s.lower_tie_inside = (first & 1) == 0;
    s.upper_tie_inside = (last & 1) == 0;
    s.widest_cell = key_value(last + 1, format) - key_value(last, format);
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
  };

  std::vector<slice_task> opening;
  std::vector<slice_task> rest;
  std::uint32_t key = key_first;
  while (key <= key_last) {
    const std::uint32_t binade_end = (key / binade_keys + 1) * binade_keys - 1;  // last key of the binade
    const std::uint32_t end = std::min(binade_end, key_last);
    if (key % binade_keys == 0 && key / binade_keys != 0) {  // starts at a power of two
      const std::uint32_t last = std::min(end, key + opening_keys - 1);
      opening.push_back(make(key, last));
      key = last + 1;
    }
    // Above 2 a row crosses a slice in fewer columns the higher the binade: wider slices there
    // keep rows long, and their counters are touched sparsely.
    const std::uint32_t binade = key / binade_keys;
    const std::uint32_t one = static_cast<std::uint32_t>(1 - f.min_exponent);  // binade of 1
    const int doublings = binade > one ? static_cast<int>(std::min<std::uint32_t>(binade - one, 8)) : 0;
    const std::uint32_t binade_cells =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cells} << doublings, std::max(cells, widest_cells)));
    // The first 2 * binade_cells keys after a power of two are cut four times finer, when that
    // leaves slices of at least 2^12 keys. Counts crowd there, and the record pairs found there
    // are what lets every other slice stop early; narrow slices finish sooner and spread over
    // more threads, so that the table is nearly complete before most slices start. Measured at
    // N = 60000 on 15 threads: 490 to 513 million counter updates without the cut, mostly 453 to
    // 475 million with it (once 538: the order in which threads finish still varies), against
    // 448 million on one thread. Eight times finer saves a few million more updates, and loses
    // it again in the cost of starting their shorter rows.
    const std::uint32_t binade_first = key / binade_keys * binade_keys;
    const std::uint32_t crowded_keys = 2 * binade_cells;
    const std::uint32_t crowded_cells = binade_cells / 4 >= (1u << 12) ? binade_cells / 4 : binade_cells;
    while (key <= end) {
      const std::uint32_t width = key - binade_first < crowded_keys ? crowded_cells : binade_cells;
      const std::uint32_t last = std::min<std::uint64_t>(end, std::uint64_t{key} + width - 1);
      rest.push_back(make(key, last));
      key = last + 1;
    }
    if (end == UINT32_MAX) break;
  }
  const auto by_bound = [](const slice_task& a, const slice_task& b) { return a.count_bound > b.count_bound; };
  std::stable_sort(opening.begin(), opening.end(), by_bound);
  std::stable_sort(rest.begin(), rest.end(), by_bound);
  opening.insert(opening.end(), rest.begin(), rest.end());
  return opening;
}

}  // namespace collision::detail
