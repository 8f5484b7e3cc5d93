// The check a run makes before it plans anything: that its certain memory fits what the process may use.
#pragma once

#include <cstdint>
#include <string>

#include "collision/run_memory.hpp"

namespace collision::detail {

// The factor table's bytes at bound `limit`, exactly as prime_filter allocates them.
std::uint64_t factor_table_bytes(std::uint32_t limit);

// Throws memory_refused when the certain need of a run of `options` on `threads` threads exceeds
// memory_allowed(); returns the need otherwise.
memory_need check_memory(const sweep_options& options, unsigned threads);

}  // namespace collision::detail
