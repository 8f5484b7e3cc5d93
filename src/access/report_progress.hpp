// Adding work to a run's progress meter, for the code that sweeps slices.
#pragma once

#include <cstdint>

namespace collision {
class sweep_progress;
}

namespace collision::detail {

// Adds `work` to the share done. Out of line, so that code built for other instruction sets
// (the kernels) never carries a copy of an inline function that the linker could pick for
// everyone.
void report_progress(sweep_progress* progress, std::uint64_t work) noexcept;

}  // namespace collision::detail
