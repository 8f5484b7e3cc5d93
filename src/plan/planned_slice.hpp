// A slice of the key space as the plan describes it: its keys, its rounding boundaries, and the
// rows that can reach it.
#pragma once

#include <cstdint>

namespace collision::detail {

// A run of consecutive keys key_first .. key_last of one format and rounding direction. A
// quotient i/j lands in the slice exactly when its exact value lies between the two rounding
// boundaries, the lower edge of key_first's cell and the upper edge of key_last's
// (formats/cell_edges.hpp): above lower_boundary, or on it when lower_tie_inside; and below
// upper_boundary, or on it when upper_tie_inside. To nearest the boundaries are midpoints between
// neighbours, in the directed modes values of the format. Boundaries have at most
// precision + 1 <= 26 significant bits (layout_is_sound), so j * boundary is exact in binary64
// for j <= 2^24, and comparing i with it compares i/j with the boundary exactly.
struct planned_slice {
  std::uint32_t key_first;
  std::uint32_t key_last;
  double lower_boundary;
  double upper_boundary;
  bool lower_tie_inside;
  bool upper_tie_inside;
  double widest_cell;          // the spacing above key_last: no cell of the slice is wider
  // Any window_width consecutive integers hold the denominators of at most window_fractions
  // of one cell's fractions (denominator_windows_of, pruning.hpp).
  std::uint32_t window_width;
  std::uint32_t window_fractions;
  std::uint64_t count_bound;   // no cell of the slice ever holds more fractions than this
  std::uint32_t row_first;     // rows outside row_first .. row_last put nothing into the slice
  std::uint32_t row_last;
  double estimated_pairs;      // area of the slice's region of the (i, j) square, for progress
};

}  // namespace collision::detail
