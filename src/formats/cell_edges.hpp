// The cell of a key: the interval of exact quotients that round to it, in each rounding direction.
#pragma once

#include <cstdint>

#include "collision/number_format.hpp"

namespace collision::detail {

// One end of a cell. A lower edge: quotients above `value`, or equal to it when `inside`, round
// to the key or above. An upper edge: quotients below `value`, or equal to it when `inside`, round
// to the key or below.
//
// To nearest the edges are the midpoints between neighbours: a tie is inside the cell of the even
// key (ties to even), or of the key above it (ties away from zero). Toward zero the cell of a key
// runs from its value, inside, up to the next value, outside; upward from the value below,
// outside, up to its own, inside. Every edge has at most precision + 1 <= 25 significant bits, so
// j * value is exact in binary64 for j <= 2^24 and comparing i with it compares i/j with the edge
// exactly. Below the smallest positive quotient, 2^-24, the lower edge of the cell of zero (and,
// upward, of the smallest subnormal) is 2^-25, inside: every quotient lies above it, as it lies
// above zero.
struct cell_edge {
  double value;
  bool inside;
};

// Requires key <= the key of the largest finite value.
cell_edge lower_edge(std::uint32_t key, number_format format, rounding_direction rounding) noexcept;
cell_edge upper_edge(std::uint32_t key, number_format format, rounding_direction rounding) noexcept;

// 2^-25, below every quotient.
inline constexpr double below_every_quotient = 0x1p-25;

}  // namespace collision::detail
