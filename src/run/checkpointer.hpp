// Keeping a run's state in its checkpoint file: reading it back at the start, saving it, and
// turning a failure to save into words while threads run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "checkpoint/checkpoint.hpp"
#include "run/sweep_run.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

class census_phase;

class checkpointer {
 public:
  using clock = std::chrono::steady_clock;
  // For `run`, whose sweep started at `started`. Keeps the file of options.checkpoint_file when
  // one is named and this process is the lead: in a team only the lead keeps it.
  // With `census` (may be null; kept only when census->keeps_pieces()), the file holds the
  // progress of the run's census counted apart too.
  checkpointer(sweep_run& run, clock::time_point started, const census_phase* census = nullptr);
  // For a run without record lines: the file holds its census's progress alone (no sweep, an
  // empty table). Requires census.keeps_pieces() when options name a file.
  checkpointer(const sweep_options& options, const run_shape& shape, const census_phase& census,
               clock::time_point started);

  bool keeps_state() const noexcept { return keeps_state_; }
  // The state in the file, its table read into run.records; nullopt when there is no file.
  // Throws checkpoint_refused for a file that is not an intact checkpoint of this run, and
  // sweep_failure when the table does not fit in memory.
  std::optional<checkpoint_progress> read();
  // Writes the run's state (sweep_run::snapshot, the census's marks) and its table. Throws
  // sweep_failure, saying why, and std::bad_alloc. May be called from any one thread at a time.
  void save();
  // The same for while threads run, where a failure must not leave this thread by an exception:
  // it stops them. Returns what failed, or an empty text.
  std::string save_or_explain();
  // Time spent sweeping, over every run the file has seen.
  double seconds_now() const;
  unsigned seconds_between() const noexcept { return options_.checkpoint_every_seconds; }

 private:
  sweep_run* run_;  // null for a run without record lines
  const sweep_options& options_;
  const census_phase* census_;  // null when the census's progress is not kept
  std::optional<record_table> no_records_;  // the empty table of a run without record lines
  const checkpoint_identity identity_;
  const clock::time_point started_;
  const bool keeps_state_;
  double seconds_before_ = 0;
};

}  // namespace collision::detail
