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
#include "collision/sweep.hpp"
#include "collision/sweep_team.hpp"

namespace collision::detail {

class census_phase {
 public:
  // Plans the pieces of the census of the run of `shape` (a fraction of a second at 2^24), and
  // this member's share of them (sweep_team::census_share; every piece without a team).
  census_phase(const run_shape& shape, unsigned threads, sweep_team* team);

  // The work of this member's share, in the progress meter's units (about a pair visited each).
  std::uint64_t work() const noexcept { return work_; }

  // Counts this member's share on its threads, when `count_here` (false: it stopped before, and
  // only takes part in the gathering), the meter growing by each piece's work; in a team, gathers
  // every member's share at the lead. Returns at the lead the census, checked against the figures
  // counted apart (check_census_figures, with `highest_count` too when the record lines are
  // made); nothing elsewhere, or when `stop` (may be null) became true first here or anywhere
  // in the team. A failure here is rethrown after the gathering, so that no member waits for it.
  std::optional<value_census> count(sweep_progress* progress, const std::atomic<bool>* stop, bool count_here,
                                    std::optional<std::uint64_t> highest_count) const;

 private:
  lattice_census census_;
  unsigned threads_;
  sweep_team* team_;
  std::vector<std::size_t> share_;  // this member's pieces
  std::uint64_t work_ = 0;
};

}  // namespace collision::detail
