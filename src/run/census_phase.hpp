// The census of a run counted apart from its sweep (census/lattice_census.hpp): planned before the
// sweep so that the progress meter weighs it from the start, counted after it, checked before use.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "census/lattice_census.hpp"
#include "collision/sweep.hpp"

namespace collision::detail {

class census_phase {
 public:
  // Plans the pieces of the census of the run of `shape` (a fraction of a second at 2^24).
  census_phase(const run_shape& shape, unsigned threads);

  // The work of the census, in the progress meter's units (about a pair visited each).
  std::uint64_t work() const noexcept { return work_; }

  // Counts the census on the run's threads, the meter growing by each piece's work, and checks it
  // against the figures counted apart (check_census_figures), with `highest_count` too when the
  // record lines are made. Returns nothing when `stop` (may be null) became true first.
  std::optional<value_census> count(sweep_progress* progress, const std::atomic<bool>* stop,
                                    std::optional<std::uint64_t> highest_count) const;

 private:
  lattice_census census_;
  unsigned threads_;
  std::uint64_t work_ = 0;
};

}  // namespace collision::detail
