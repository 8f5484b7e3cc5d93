// Sweeping one slice: the entry points of the walk, one per instruction set, chosen at run time.
#pragma once

#include <atomic>
#include <cstdint>

#include "collision/number_format.hpp"
#include "plan/slice_task.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision {
class sweep_progress;
}

namespace collision::detail {

class thread_census;

// Read-only state shared by every slice, plus the shared table of earliest pairs.
struct sweep_context {
  std::uint32_t limit;
  number_format format;
  bool prune;
  const prime_filter* primes;
  record_table* records;
  sweep_progress* progress;  // may be null
  thread_census* census;     // this thread's census, or null; only when no slice is pruned
  // Raised to end the run early (a signal, a failure): a slice that sees it returns unfinished.
  // Read at every pruning check of the walk: every 64 rows, or sooner after 2^22 pairs.
  const std::atomic<bool>* stop;  // may be null
};

// What a slice adds to the figures. reduced_fractions counts every counter update, so over a
// pruned slice it is the work done; the figures use it only for slices swept to their last row.
struct slice_outcome {
  std::uint64_t pairs_visited = 0;
  std::uint64_t reduced_fractions = 0;
  std::uint64_t distinct_quotients = 0;
  // False when the slice stopped early at context.stop: its offers are real pairs, but it must
  // be swept again, and its figures are partial.
  bool finished = true;
  // The estimated pairs of the rows swept (estimated_pairs_in_rows), as progress counts them.
  std::uint64_t work = 0;
};

// Sweeps `slice` in walk order: rows ascending, in each row the columns whose quotient lands in
// the slice ascending; counts each reduced fraction on its cell and offers to the shared table
// every pair at which the slice's highest count grows. With pruning it stops at the row given by
// last_row_needed. `counters` holds the slice's cells at `counter_bytes` (2, 4 or 8) each, all
// zero, and is left so.
using slice_sweeper = slice_outcome (*)(const slice_task& slice, const sweep_context& context,
                                        void* counters, int counter_bytes);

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

// Hands the final counts of a slice swept to its last row to this thread's census, before they
// are cleared: `cells` holds cell_count counters of `counter_bytes` each, for the keys from
// key_first up. They count once the slice is marked finished (thread_census::commit_slice). Out
// of line for the same reason.
void census_add_slice(thread_census& census, const void* cells, int counter_bytes, std::uint32_t cell_count,
                      std::uint32_t key_first) noexcept;

}  // namespace collision::detail
