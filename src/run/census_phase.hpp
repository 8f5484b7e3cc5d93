// The census of a run counted apart from its sweep (census/lattice_census.hpp): planned before the
// sweep so that the progress meter weighs it from the start, counted after it (shared among the
// members of a team), checked before use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "census/lattice_census.hpp"
#include "checkpoint/checkpoint.hpp"
#include "collision/sweep.hpp"
#include "collision/sweep_team.hpp"

namespace collision::detail {

class checkpointer;

class census_phase {
 public:
  // Plans the pieces of the census of the run of `shape` (a fraction of a second at 2^24), and
  // this member's share of them (sweep_team::census_share; every piece without a team).
  census_phase(const run_shape& shape, unsigned threads, sweep_team* team);

  // The work of this member's share, in the progress meter's units (about a pair visited each).
  std::uint64_t work() const noexcept { return work_; }
  // Of that, the work of the pieces already counted (resume_from).
  std::uint64_t work_done() const;

  // Whether its pieces' progress is kept in a checkpoint: only without a team.
  bool keeps_pieces() const noexcept { return team_ == nullptr; }
  const lattice_census& pieces() const noexcept { return census_; }
  // The pieces counted and their tally; what a checkpoint saves.
  const census_marks& marks() const noexcept { return marks_; }
  // Takes the pieces a checkpoint marks counted, and their tally (nothing when it holds none).
  // Requires keeps_pieces(), and a state read for this census (read_checkpoint checks its pieces).
  void resume_from(const checkpoint_progress& state);

  // Counts this member's share on its threads, when `count_here` (false: it stopped before, and
  // only takes part in the gathering), the meter growing by each piece's work; in a team, gathers
  // every member's share at the lead. Returns at the lead the census, checked against the figures
  // counted apart (check_census_figures, with `highest_count` too when the record lines are
  // made); nothing elsewhere, or when `stop` (may be null) became true first here or anywhere
  // in the team. A failure here is rethrown after the gathering, so that no member waits for it.
  // With `keeper` (may be null; requires keeps_pieces()), the run's state is saved every
  // checkpoint interval while the pieces are counted; a failed save throws sweep_failure once
  // the threads have stopped.
  std::optional<value_census> count(sweep_progress* progress, const std::atomic<bool>* stop, bool count_here,
                                    std::optional<std::uint64_t> highest_count, checkpointer* keeper = nullptr);

 private:
  lattice_census census_;
  unsigned threads_;
  sweep_team* team_;
  std::vector<std::size_t> share_;  // this member's pieces
  std::uint64_t work_ = 0;
  census_marks marks_;
};

}  // namespace collision::detail
