// The one table of instruction sets: each one's name, whether this processor has it, and its
// slice sweeper. The driver chooses from it, and the tests walk it.
#pragma once

#include <span>
#include <string_view>

#include "collision/sweep.hpp"
#include "kernels/slice_sweeper.hpp"

namespace collision::detail {

struct instruction_set_entry {
  instruction_set isa;
  std::string_view name;        // as the tests name their cases
  bool (*supported)() noexcept;  // whether this processor can run it
  slice_sweeper sweep;
};

// Every instruction set this build has kernels for, narrowest first: scalar always, and on x86-64
// AVX2 and AVX-512.
std::span<const instruction_set_entry> instruction_sets() noexcept;

// The entry of `isa`, or null when this build has none. automatic stands for the widest one the
// processor has.
const instruction_set_entry* instruction_set_of(instruction_set isa) noexcept;

// For the tests, beside the table: a kernel that rounds a narrow format's quotients in vector
// lanes of its own, and its rounding of one block of a row: the keys of
// numerator / (first_column + lane * step) for each lane in order, into `keys` (room for 16),
// rounded in `rounding`; it returns the lanes (0 for binary32 to nearest, ties to even, the one
// case of the hardware division). Call it only when instruction_set_supported(isa).
struct narrow_lanes_kernel {
  instruction_set isa;
  unsigned (*block_keys)(number_format format, rounding_direction rounding, std::uint32_t numerator,
                         std::uint32_t first_column, std::uint32_t step, std::uint32_t* keys);
};
// The kernels with narrow lanes this build has: on x86-64 the AVX-512 one, else none.
std::span<const narrow_lanes_kernel> narrow_lanes_kernels() noexcept;

}  // namespace collision::detail
