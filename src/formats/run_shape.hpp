// The shape of a run: its format's layout, its bound, the keys its quotients land on, and whether
// it prunes. Made once (make_run_shape) and passed to every part that needs more than one of them.
#pragma once

#include <cstdint>

#include "collision/number_format.hpp"
#include "formats/format_layout.hpp"

namespace collision::detail {

// The keys first .. last, both included.
struct key_range {
  std::uint32_t first;
  std::uint32_t last;

  constexpr std::uint64_t size() const noexcept { return std::uint64_t{last} - first + 1; }
  constexpr bool contains(std::uint32_t key) const noexcept { return key >= first && key <= last; }
  friend constexpr bool operator==(const key_range&, const key_range&) = default;
};

struct run_shape {
  number_format format;
  format_layout layout;  // layout_of(format)
  rounding_direction rounding;
  std::uint32_t limit;   // the bound N, 1 <= N <= layout.max_limit
  // The keys of the quotients i/j, 1 <= i, j <= N, rounded in `rounding`: from that of 1/N to that
  // of N/1, both held by a fraction (rounding is monotone, so every quotient's key lies between).
  key_range keys;
  // Whether the run prunes: each slice stops once the table of earliest pairs shows its later
  // rows cannot matter. A run that does not visits every pair, and its slices' counts are final.
  bool prunes;
};

// The shape of a run of `format` at bound `limit`, rounded in `rounding`. Requires
// 1 <= limit <= info(format).max_limit (run_sweep checks the options before it makes one).
run_shape make_run_shape(number_format format, std::uint32_t limit, bool prunes,
                         rounding_direction rounding = rounding_direction::nearest_even) noexcept;

// How the kernels round a quotient in a run of this shape.
inline key_rounding key_rounding_of(const run_shape& shape) noexcept {
  return {shape.layout.fraction_bits(), shape.layout.min_exponent};
}

}  // namespace collision::detail
