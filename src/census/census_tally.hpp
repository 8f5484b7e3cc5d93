// One thread's census of the counts it has seen, its bytes, and the merge of tallies into the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"
#include "formats/run_shape.hpp"

namespace collision::detail {

// Bytes that are not the serialization of a tally; what() says what is wrong with them.
struct census_bytes_invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Filled slice by slice by one thread at a time (thread_census guards it while others read it);
// the merge is sums and maxima, whose result does not depend on which tally saw which slice.
class census_tally {
 public:
  // Covers the keys key_first .. key_last of `format`; allocates its profile here, so that it
  // happens before any thread starts.
  census_tally(number_format format, std::uint32_t key_first, std::uint32_t key_last);

  // The keys of the run: shape.keys.
  static census_tally for_run(const run_shape& shape);

  // Adds the final counts of the slice whose cells, `counter_bytes` (2, 4 or 8) each, hold the
  // keys key_first .. key_first + cell_count - 1.
  void add_slice(const void* cells, int counter_bytes, std::uint32_t cell_count, std::uint32_t key_first);

  // Adds every count of `other`, as if its slices had been added here. Throws
  // std::invalid_argument when `other` covers another format or other keys.
  void merge(const census_tally& other);

  // Whether an allocation failed in add_slice; the census is then incomplete.
  bool out_of_memory() const noexcept { return out_of_memory_; }
  void set_out_of_memory() noexcept { out_of_memory_ = true; }

  number_format format() const noexcept { return format_; }
  std::uint32_t key_first() const noexcept { return key_first_; }
  std::uint32_t key_last() const noexcept { return key_last_; }

  // The tally as bytes that name their format and keys, so that another process or a later run
  // can merge it: a few bytes per stretch and per count held (see census_tally_bytes.cpp).
  std::vector<std::uint8_t> serialize() const;
  // The tally that serialize() gave these bytes. Throws census_bytes_invalid for bytes that are
  // cut short, run on, or hold figures that no walk gives (sums that disagree, say), and
  // std::bad_alloc when the tally does not fit.
  static census_tally deserialize(std::span<const std::uint8_t> bytes);

  // The census of every key counted here.
  value_census census() const;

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

  number_format format_;
  int shift_;
  std::uint32_t key_first_;
  std::uint32_t key_last_;
  std::vector<stretch_tally> stretches_;
  std::vector<std::uint64_t> values_by_count_;  // index 0 also counts empty cells: ignored
  std::map<std::uint64_t, std::uint64_t> values_by_large_count_;
  bool out_of_memory_ = false;
};

}  // namespace collision::detail
