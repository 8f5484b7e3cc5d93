// Cutting the key space into slices, and the order in which threads take them.
#pragma once

#include <cstdint>
#include <vector>

#include "slice_task.hpp"

namespace collision::detail {

// Slices of `cells` keys each (or up to `widest_cells` above 2, doubling with each binade) covering key(1/limit) .. key(limit/1) once, split at every
// power of two, in the order they should be swept: first the short slice that opens each binade
// (counts crowd just above a power of two, so these find early record pairs that let the other
// slices stop soon), then the rest; within each group the largest count bound first.
std::vector<slice_task> plan_slices(std::uint32_t limit, number_format format, std::uint32_t cells,
                                    std::uint32_t widest_cells);

// The widest slices (above 2) when the slice size is not asked for: 2^18 counters of 16 bits are
// 512 KiB, still inside a 1 MiB L2 cache, and there they are touched sparsely.
inline constexpr std::uint32_t widest_default_slice_cells = 1u << 18;

// The slice size used when none is asked for: small enough that the counters stay in a core's L2
// cache, and small enough that every thread gets many slices.
std::uint32_t default_slice_cells(std::uint32_t limit, number_format format, unsigned threads);

// The thread count the default slices are sized for, whatever the run's own: the plan, and so a
// checkpoint file, must not depend on how many threads sweep it.
inline constexpr unsigned plan_threads = 16;

}  // namespace collision::detail
