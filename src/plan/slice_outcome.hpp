// What sweeping one slice of the plan gave: the walk returns it, the run keeps one per slice, the
// checkpoint file and the team carry it.
#pragma once

#include <cstdint>

namespace collision::detail {

// What a slice adds to the figures. reduced_fractions counts every counter update, so over a
// pruned slice it is the work done; the figures use it only for slices swept to their last row.
struct slice_outcome {
  std::uint64_t pairs_visited = 0;
  std::uint64_t reduced_fractions = 0;
  std::uint64_t distinct_quotients = 0;
  // False when the slice stopped early at sweep_context::stop: its offers are real pairs, but it
  // must be swept again, and its figures are partial.
  bool finished = true;
  // The estimated pairs of the rows swept (estimated_pairs_in_rows), as progress counts them.
  std::uint64_t work = 0;
};

}  // namespace collision::detail
