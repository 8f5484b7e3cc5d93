// The watch on a run's threads, kept by the thread that called run_sweep while they sweep.
#pragma once

#include <atomic>
#include <string>

#include "collision/sweep_team.hpp"
#include "run/checkpointer.hpp"
#include "run/sweep_run.hpp"
#include "run/worker_pool.hpp"

namespace collision::detail {

// Watches the threads until they have ended and, in a team (`team` not null, shown `desk`), the
// team's run is over: honours `stop` (may be null), refreshes the progress meter's total, takes
// the team's turns, and saves the checkpoint on its clock. A save that fails halts the run;
// returns what failed, or an empty text.
std::string watch(sweep_run& run, worker_pool& pool, checkpointer& checkpoints, sweep_team* team, team_desk& desk,
                  const std::atomic<bool>* stop);

}  // namespace collision::detail
