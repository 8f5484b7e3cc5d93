// The table of instruction sets, and the processor's answer for each.
#include "run/instruction_sets.hpp"

#include <cstddef>
#include <iterator>

#include "kernels/entry_points.hpp"
#if defined(COLLISION_HAVE_X86_KERNELS)
#include "instruction_set_features.hpp"
#endif

namespace collision::detail {
namespace {

// Pairs each instruction set of this build with a processor test and a slice sweeper, and looks
// entries up. Only the automatic choice asks the processor: a set requested by name is returned
// unasked, so its caller must check supported() before sweeping.
bool always() noexcept { return true; }

#if defined(COLLISION_HAVE_X86_KERNELS)
// Every feature each unit is compiled for (src/CMakeLists.txt, the one list of them).
bool has_avx2() noexcept { return COLLISION_AVX2_FEATURES_PRESENT(); }
bool has_avx512() noexcept { return COLLISION_AVX512_FEATURES_PRESENT(); }
#endif

// Order matters: the automatic choice takes the last supported entry, so a wider set must follow
// the narrower ones.
constexpr instruction_set_entry table[] = {
    {instruction_set::scalar, "scalar", always, scalar_isa::sweep_slice},
#if defined(COLLISION_HAVE_X86_KERNELS)
    {instruction_set::avx2, "avx2", has_avx2, avx2_isa::sweep_slice},
    {instruction_set::avx512, "avx512", has_avx512, avx512_isa::sweep_slice},
#endif
};

#if defined(COLLISION_HAVE_X86_KERNELS)
constexpr narrow_lanes_kernel narrow_lanes[] = {{instruction_set::avx512, avx512_isa::narrow_block_keys}};
#endif

}  // namespace

std::span<const instruction_set_entry> instruction_sets() noexcept { return table; }

std::span<const narrow_lanes_kernel> narrow_lanes_kernels() noexcept {
#if defined(COLLISION_HAVE_X86_KERNELS)
  return narrow_lanes;
#else
  return {};
#endif
}

const instruction_set_entry* instruction_set_of(instruction_set isa) noexcept {
  if (isa == instruction_set::automatic) {
    // With three entries n indexes 2, 1, 0; the test precedes the decrement, so the index never
    // wraps. Scalar, at 0, always answers yes.
    for (std::size_t n = std::size(table); n-- > 0;) {
      if (table[n].supported()) return &table[n];
    }
  }
  for (const instruction_set_entry& entry : table) {
    if (entry.isa == isa) return &entry;
  }
  return nullptr;
}

}  // namespace collision::detail
