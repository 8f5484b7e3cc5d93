// Sweeping one slice: the same routine built for several instruction sets, chosen at run time.
#pragma once

#include "slice_task.hpp"

namespace collision::detail {

// Sweeps `slice` in walk order: rows ascending, in each row the columns whose quotient lands in
// the slice ascending; counts each reduced fraction on its cell and offers to the shared table
// every pair at which the slice's highest count grows. With pruning it stops at the row given by
// last_row_needed. `counters` has room for scratch_cells + the slice's cells at `counter_bytes`
// (2, 4 or 8) each; the scratch cells in front must be zero and are left so.
using slice_sweeper = slice_outcome (*)(const slice_task& slice, const sweep_context& context,
                                        void* counters, int counter_bytes);

// Counters in front of a slice's cells that vector kernels count rejected lanes on.
inline constexpr int scratch_cells = 16;

namespace scalar_isa {
slice_outcome sweep_slice(const slice_task&, const sweep_context&, void*, int);
}
namespace avx2_isa {
slice_outcome sweep_slice(const slice_task&, const sweep_context&, void*, int);
}
namespace avx512_isa {
slice_outcome sweep_slice(const slice_task&, const sweep_context&, void*, int);
}

// Adds work to the progress meter; out of line, so that code built for other instruction sets
// never carries a copy of an inline function that the linker could pick for everyone.
void report_progress(sweep_progress* progress, std::uint64_t work) noexcept;

// Adds the final counts of a slice swept to its last row to this thread's census, before they
// are cleared: `cells` holds cell_count counters of `counter_bytes` each, for the keys from
// key_first up. Out of line for the same reason.
void census_add_slice(census_tally& census, const void* cells, int counter_bytes, std::uint32_t cell_count,
                      std::uint32_t key_first) noexcept;

}  // namespace collision::detail
