// One thread's census of the counts it has seen, and the merge of every thread's into the result.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"

namespace collision::detail {

// Filled slice by slice by one thread only, so no locks; the merge is sums and maxima, whose
// result does not depend on which thread saw which slice.
class census_tally {
 public:
  // Covers the keys key_first .. key_last of `format`; allocates its profile here, so that it
  // happens before any thread starts.
  census_tally(number_format format, std::uint32_t key_first, std::uint32_t key_last);

  // Adds the final counts of the slice whose cells, `counter_bytes` (2, 4 or 8) each, hold the
  // keys key_first .. key_first + cell_count - 1.
  void add_slice(const void* cells, int counter_bytes, std::uint32_t cell_count, std::uint32_t key_first);

  // Whether an allocation failed in add_slice; the census is then incomplete.
  bool out_of_memory() const noexcept { return out_of_memory_; }
  void set_out_of_memory() noexcept { out_of_memory_ = true; }

  // The census of every key, from the tallies of all threads (all for the same keys).
  static value_census combine(const std::vector<census_tally>& tallies);

 private:
  template <class Counter>
  void add_cells(const Counter* cells, std::uint32_t cell_count, std::uint32_t key_first);

  struct stretch_tally {
    std::uint64_t fractions = 0;
    std::uint64_t values = 0;
    std::uint64_t highest_count = 0;
  };
  // Counts below this are tallied in a vector, grown to the highest count seen; the few above it
  // (only the narrow formats reach them) in a map.
  static constexpr std::uint64_t dense_counts = std::uint64_t{1} << 16;

  int shift_;
  std::uint32_t key_first_;
  std::uint32_t key_last_;
  std::vector<stretch_tally> stretches_;
  std::vector<std::uint64_t> values_by_count_;  // index 0 also counts empty cells: ignored
  std::map<std::uint64_t, std::uint64_t> values_by_large_count_;
  bool out_of_memory_ = false;
};

}  // namespace collision::detail
