// The exact pruning rule: the count bound of a slice and the last row it must sweep.
#include "plan/pruning.hpp"

#include <algorithm>
#include <cmath>

namespace collision::detail {

std::uint64_t count_bound_by_row(const slice_task& slice, std::uint32_t limit, std::uint32_t rows) noexcept {
  // q = floor(rows / lower_boundary) + 1 >= the largest denominator, whatever the rounding of
  // the division; then w * q^2 is exact: q <= 2^24, so q^2 < 2^49, and w is a power of two.
  double q = std::floor(static_cast<double>(rows) / slice.lower_boundary) + 1.0;
  if (q > limit) q = limit;
  const double spread = slice.widest_cell * q * q;
  if (spread >= 0x1p63) return UINT64_MAX;
  return 1 + static_cast<std::uint64_t>(spread);
}

std::uint32_t last_row_needed(const slice_task& slice, std::uint32_t limit, const record_table& records,
                              std::uint32_t rows_done, std::uint64_t slice_highest,
                              std::uint64_t& highest_relevant) noexcept {
  const std::uint64_t lowest = std::max<std::uint64_t>(slice_highest + 1, 3);
  for (std::uint64_t& k = highest_relevant; k >= lowest; --k) {
    const std::uint64_t code = records.pair_code(k);
    const std::uint32_t row = code != 0 ? code_row(code) : limit;
    if (row <= rows_done) return 0;
    if (count_bound_by_row(slice, limit, row) >= k) return row;
  }
  return 0;
}

}  // namespace collision::detail
