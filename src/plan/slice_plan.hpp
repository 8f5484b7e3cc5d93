// Cutting the key space into slices, and the order in which threads take them.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/run_shape.hpp"
#include "plan/planned_slice.hpp"

namespace collision::detail {

// Slices of `cells` keys each (or up to `widest_cells` above 2, doubling with each binade, and
// four times narrower just after each power of two when that leaves 2^12 keys or more; when the
// run prunes, cut in four again, down to 2^12 keys, where that lowers a quarter's count bound by
// a tenth, which pays only when slices can stop early) covering shape.keys once, split at every
// power of two, in the order they should be swept: first the short slice that opens each binade
// (counts crowd just above a power of two, so these find early record pairs that let the other
// slices stop soon), then the rest; within each group the largest count bound first. The plan
// does not depend on `threads`, which only share the work of making it. Requires cells >= 1.
std::vector<planned_slice> plan_slices(const run_shape& shape, std::uint32_t cells, std::uint32_t widest_cells,
                                       unsigned threads = 1);

// The slice of keys first .. last (one binade's, or part of one) as the plan describes it: its
// boundaries, widest cell, denominator windows, count bound at rows = limit, rows and estimated
// pairs. Requires shape.keys to hold first .. last, first <= last.
planned_slice describe_slice(const run_shape& shape, std::uint32_t first, std::uint32_t last);

// The widest slices (above 2) when the slice size is not asked for: 2^18 counters of 16 bits are
// 512 KiB, still inside a 1 MiB L2 cache, and there they are touched sparsely.
inline constexpr std::uint32_t widest_default_slice_cells = 1u << 18;

// The slice size used when none is asked for: small enough that the counters stay in a core's L2
// cache, and small enough that a machine of many threads gets many slices each. It depends on the
// bound and the format only, never on the thread count, so that a run's plan is the same on any
// machine.
std::uint32_t default_slice_cells(const run_shape& shape);

// The plan of a run: plan_slices with `slice_cells` keys a slice everywhere, or, for 0, with
// default_slice_cells and, above 2, up to widest_default_slice_cells. The one recipe the run, its
// tests and the benchmarks plan by.
std::vector<planned_slice> plan_run(const run_shape& shape, std::uint32_t slice_cells = 0, unsigned threads = 1);

// The number of (i, j) with rows_begin < i <= rows_end whose quotient lies in the slice, estimated
// by the area between the lines j = i / upper_boundary and j = i / lower_boundary.
double estimated_pairs_in_rows(const planned_slice& slice, std::uint32_t limit, std::uint32_t rows_begin,
                               std::uint32_t rows_end) noexcept;


}  // namespace collision::detail
