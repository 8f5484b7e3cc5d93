// The entry point of the slice walk built for each instruction set. Only the kernel units that
// define them and the table of instruction sets (run/instruction_sets.cpp) include this: the
// vector ones exist only on x86-64, and everyone else picks a sweeper from that table.
#pragma once

#include "kernels/slice_sweeper.hpp"

namespace collision::detail {

namespace scalar_isa {
slice_outcome sweep_slice(const planned_slice&, const sweep_context&, void*, int);
}
namespace avx2_isa {
slice_outcome sweep_slice(const planned_slice&, const sweep_context&, void*, int);
}
namespace avx512_isa {
slice_outcome sweep_slice(const planned_slice&, const sweep_context&, void*, int);
// For the tests: see narrow_lanes_kernel (run/instruction_sets.hpp).
unsigned narrow_block_keys(number_format format, rounding_direction rounding, std::uint32_t numerator,
                           std::uint32_t first_column, std::uint32_t step, std::uint32_t* keys);
}

}  // namespace collision::detail
