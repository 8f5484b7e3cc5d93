// The result of a run, assembled from its state once its threads have joined.
#pragma once

#include <cstdint>

#include "collision/sweep.hpp"
#include "run/sweep_run.hpp"

namespace collision::detail {

// The result of `run`: its counts of slices, its time and work, and when every slice is finished
// at the lead, the record lines, the figures and the census, each checked against the others.
// Throws std::logic_error when they disagree, which no sound run does.
sweep_result assemble_result(sweep_run& run, const sweep_work& work, double seconds);

}  // namespace collision::detail
