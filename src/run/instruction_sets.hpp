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
  // For the tests, where the kernel rounds a narrow format's quotients in vector lanes of its
  // own (else null): the keys of one block of a row, numerator / (first_column + lane * step)
  // for each lane in order, into `keys`, rounded in `rounding`; returns the lanes (0 for binary32
  // to nearest, ties to even, the one case of the hardware division).
  unsigned (*narrow_block_keys)(number_format format, rounding_direction rounding, std::uint32_t numerator,
                                std::uint32_t first_column, std::uint32_t step, std::uint32_t* keys);
};

// Every instruction set this build has kernels for, narrowest first: scalar always, and on x86-64
// AVX2 and AVX-512.
std::span<const instruction_set_entry> instruction_sets() noexcept;

// The entry of `isa`, or null when this build has none. automatic stands for the widest one the
// processor has.
const instruction_set_entry* instruction_set_of(instruction_set isa) noexcept;

}  // namespace collision::detail
