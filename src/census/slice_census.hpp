// Handing a finished slice's counts to its thread's census, for the slice walk: no more than a
// declaration, since the walk is built for other instruction sets (see run_census.hpp).
#pragma once

#include <cstdint>

namespace collision::detail {

class thread_census;

// Hands the final counts of a slice swept to its last row to this thread's census, before they
// are cleared: `cells` holds cell_count counters of `counter_bytes` each, for the keys from
// key_first up. They count once the slice is marked finished (thread_census::commit_slice). Out
// of line, so that code built for other instruction sets never carries a copy of an inline
// function that the linker could pick for everyone.
void census_add_slice(thread_census& census, const void* cells, int counter_bytes, std::uint32_t cell_count,
                      std::uint32_t key_first) noexcept;

}  // namespace collision::detail
