// A tally of the census: the final counts of slices added stretch by stretch and count by count,
// tallies merged, and the census they make.
#include "census/census_tally.hpp"

#include <algorithm>
#include <stdexcept>

namespace collision::detail {

// Counts, over a range of keys, how many keys have each count of fractions, and sums the same
// cells by stretches of 2^shift_ neighbouring keys. A cell holds one key's count: add_slice picks
// the counter width, and add_cells walks the cells and fills both tables. Counts below
// dense_counts go to a vector indexed by count, larger ones to a container keyed by count. Tallies
// over the same keys can be merged, and census() reads out the histogram and profile without
// changing the tally.
census_tally::census_tally(number_format format, std::uint32_t key_first, std::uint32_t key_last)
    : format_(format),
      shift_(stretch_shift(format)),
      key_first_(key_first),
      key_last_(key_last),
      stretches_((key_last >> shift_) - (key_first >> shift_) + 1) {}

census_tally census_tally::for_run(const run_shape& shape) {
  return census_tally(shape.format, shape.keys.first, shape.keys.last);
}

// Works one stretch at a time, finding its highest count first so that the vector is grown before
// it is indexed. Cell c belongs to key key_first + c; the slice must lie within the tally's keys,
// as the stretch index is not checked.
template <class Counter>
void census_tally::add_cells(const Counter* cells, std::uint32_t cell_count, std::uint32_t key_first) {
  std::uint32_t c = 0;
  while (c < cell_count) {
    // The cells up to the end of the stretch of key_first + c, or of the slice.
    const std::uint32_t key = key_first + c;
    // In 64 bits because the topmost stretch can end at 2^32. With a shift of 4 and key 0x13, the
    // stretch ends at 0x20 and 13 cells are left in it.
    const std::uint64_t stretch_end = ((std::uint64_t{key >> shift_} + 1) << shift_) - key;
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(cell_count, c + stretch_end));
    std::uint64_t fractions = 0;
    std::uint64_t values = 0;
    Counter highest = 0;
    for (std::uint32_t x = c; x < end; ++x) {
      fractions += cells[x];
      values += cells[x] != 0;
      highest = cells[x] > highest ? cells[x] : highest;
    }
    stretch_tally& stretch = stretches_[(key >> shift_) - (key_first_ >> shift_)];
    stretch.fractions += fractions;
    stretch.values += values;
    stretch.highest_count = std::max<std::uint64_t>(stretch.highest_count, highest);

    if (highest >= values_by_count_.size()) {
      values_by_count_.resize(std::min<std::uint64_t>(std::uint64_t{highest} + 1, dense_counts));
    }
    // When the highest count fits the vector, no cell needs the test for a large one. Zero cells
    // land in entry 0, which merge and census leave out.
    if (highest < values_by_count_.size()) {
      for (std::uint32_t x = c; x < end; ++x) ++values_by_count_[cells[x]];
    } else {
      for (std::uint32_t x = c; x < end; ++x) {
        if (cells[x] < dense_counts) {
          ++values_by_count_[cells[x]];
        } else {
          ++values_by_large_count_[cells[x]];
        }
      }
    }
    c = end;
  }
}

void census_tally::add_slice(const void* cells, int counter_bytes, std::uint32_t cell_count,
                             std::uint32_t key_first) {
  switch (counter_bytes) {
    case 2: add_cells(static_cast<const std::uint16_t*>(cells), cell_count, key_first); break;
    case 4: add_cells(static_cast<const std::uint32_t*>(cells), cell_count, key_first); break;
    // Any other width is read as 64-bit counters, so callers must pass 2, 4 or 8.
    default: add_cells(static_cast<const std::uint64_t*>(cells), cell_count, key_first); break;
  }
}

void census_tally::merge(const census_tally& other) {
  // Equal format and keys give equal stretches, so those below line up index by index.
  if (other.format_ != format_ || other.key_first_ != key_first_ || other.key_last_ != key_last_) {
    throw std::invalid_argument("census tallies of other keys cannot be merged");
  }
  if (other.values_by_count_.size() > values_by_count_.size()) values_by_count_.resize(other.values_by_count_.size());
  for (std::size_t k = 1; k < other.values_by_count_.size(); ++k) values_by_count_[k] += other.values_by_count_[k];
  for (const auto& [count, values] : other.values_by_large_count_) values_by_large_count_[count] += values;
  for (std::size_t s = 0; s < stretches_.size(); ++s) {
    stretches_[s].fractions += other.stretches_[s].fractions;
    stretches_[s].values += other.stretches_[s].values;
    stretches_[s].highest_count = std::max(stretches_[s].highest_count, other.stretches_[s].highest_count);
  }
  out_of_memory_ = out_of_memory_ || other.out_of_memory_;
}

value_census census_tally::census() const {
  value_census census;
  for (std::size_t k = 1; k < values_by_count_.size(); ++k) {
    if (values_by_count_[k] != 0) census.histogram.push_back({k, values_by_count_[k]});
  }
  for (const auto& [count, values] : values_by_large_count_) census.histogram.push_back({count, values});

  census.profile.reserve(stretches_.size());
  const std::uint32_t base = key_first_ >> shift_;
  for (std::size_t s = 0; s < stretches_.size(); ++s) {
    const std::uint64_t stretch = base + s;
    // The outer stretches are cut to the tally's keys: with a shift of 4, keys 0x13 to 0x2A give
    // 0x13 to 0x1F and 0x20 to 0x2A.
    const std::uint32_t key_first = static_cast<std::uint32_t>(std::max<std::uint64_t>(key_first_, stretch << shift_));
    const std::uint32_t key_last =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(key_last_, ((stretch + 1) << shift_) - 1));
    census.profile.push_back(
        {key_first, key_last, stretches_[s].fractions, stretches_[s].values, stretches_[s].highest_count});
  }
  return census;
}

}  // namespace collision::detail
