// The exact pruning rule: the count bound of a slice and the last row it must sweep.
#include "plan/pruning.hpp"

#include <algorithm>
#include <cmath>

namespace collision::detail {

namespace {

// q = floor(rows / lower_boundary) + 1 >= the largest denominator, whatever the rounding of the
// division, at most limit.
double largest_denominator(const slice_task& slice, std::uint32_t limit, std::uint32_t rows) noexcept {
  const double q = std::floor(static_cast<double>(rows) / slice.lower_boundary) + 1.0;
  return q > limit ? limit : q;
}

}  // namespace

std::uint64_t count_bound_by_row(const slice_task& slice, std::uint32_t limit, std::uint32_t rows) noexcept {
  // 1. w * q^2 and w * q are exact: q <= 2^24, so q^2 < 2^49, and w is a power of two.
  const double q = largest_denominator(slice, limit, rows);
  const double w = slice.widest_cell;
  const double spread = w * q * q;
  if (spread >= 0x1p63) return UINT64_MAX;
  const std::uint64_t plain = 1 + static_cast<std::uint64_t>(spread);
  const double wq = w * q;
  if (wq >= 1) return plain;
  // 2. The quotient of (2d) in binary64: a dozen roundings of 2^-53 each move it by less than
  //    2^-48 of itself, so raising it by 2^-40 before the floor keeps it an upper bound.
  const double s = std::min<double>(slice.denominator_spacing, std::max(1.0, std::floor(1.5 / wq)));
  const double c = s * q - s * s * static_cast<double>(plain) / 3;
  const double denominator = 1 + w * c;
  if (denominator <= 1) return plain;
  const double sharper = std::floor((spread + wq * s + 2) / denominator * (1 + 0x1p-40));
  // A cell may always hold one fraction; (2d) holds for m >= 2 only.
  return std::min(plain, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sharper)));
}

std::uint32_t denominator_spacing(const slice_task& slice, std::uint32_t limit) noexcept {
  const double wq = slice.widest_cell * largest_denominator(slice, limit, limit);
  if (wq >= 1) return 1;
  // e * boundary is exact (a boundary has at most 26 significant bits, e at most 8); the one
  // rounding of each difference is within 2^-53 of it, which raising w q by 2^-40 covers.
  const double threshold = wq * (1 + 0x1p-40);
  std::uint32_t e = 1;
  for (; e < max_denominator_spacing; ++e) {
    const double low = e * slice.lower_boundary;
    const double high = e * slice.upper_boundary;
    const double multiple = std::ceil(low);  // the least multiple of 1/e at or above the slice's lower end, times e
    const double distance = multiple <= high ? 0.0 : std::min(multiple - high, low - (multiple - 1));
    if (distance < threshold) break;
  }
  return e;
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
