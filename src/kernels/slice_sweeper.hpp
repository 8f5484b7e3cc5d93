// Sweeping one slice: what the walk reads, and the signature of its entry point, one per
// instruction set (run/instruction_sets.hpp chooses among them at run time).
#pragma once

#include <atomic>
#include <cstdint>

#include "formats/run_shape.hpp"
#include "plan/planned_slice.hpp"
#include "plan/slice_outcome.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

class thread_census;

// Read-only state shared by every slice, plus the shared table of earliest pairs.
struct sweep_context {
  run_shape shape;
  const prime_filter* primes;
  record_table* records;
  thread_census* census;     // this thread's census, or null; only when no slice is pruned
  // Raised to end the run early (a signal, a failure): a slice that sees it returns unfinished.
  // Read at every pruning check of the walk: every 64 rows, or sooner after 2^22 pairs.
  const std::atomic<bool>* stop;  // may be null
};

// Sweeps `slice` in walk order: rows ascending, in each row the columns whose quotient lands in
// the slice ascending; counts each reduced fraction on its cell and offers to the shared table
// every pair at which the slice's highest count grows. With pruning it stops at the row given by
// last_row_needed. `counters` holds the slice's cells at `counter_bytes` (2, 4 or 8) each, all
// zero, and is left so.
using slice_sweeper = slice_outcome (*)(const planned_slice& slice, const sweep_context& context,
                                        void* counters, int counter_bytes);

}  // namespace collision::detail
