// The table of instruction sets, and the processor's answer for each.
#include "run/instruction_sets.hpp"

#include <cstddef>
#include <iterator>

#include "kernels/entry_points.hpp"

namespace collision {
namespace detail {
namespace {

// Ties each kernel to a processor check in one constant table, which listing, lookup and the
// support query all read. Looking up a named set does not ask the processor; a caller does that
// through the row's supported pointer.
bool always() noexcept { return true; }

#if defined(COLLISION_HAVE_X86_KERNELS)
bool has_avx2() noexcept { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"); }
bool has_avx512() noexcept {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("bmi2");
}
#endif

// Rows must stay narrowest first, with scalar at the front: the automatic choice depends on it.
constexpr instruction_set_entry table[] = {
    {instruction_set::scalar, "scalar", always, scalar_isa::sweep_slice, nullptr},
#if defined(COLLISION_HAVE_X86_KERNELS)
    {instruction_set::avx2, "avx2", has_avx2, avx2_isa::sweep_slice, nullptr},
    {instruction_set::avx512, "avx512", has_avx512, avx512_isa::sweep_slice, avx512_isa::narrow_block_keys},
#endif
};

}  // namespace

std::span<const instruction_set_entry> instruction_sets() noexcept { return table; }

const instruction_set_entry* instruction_set_of(instruction_set isa) noexcept {
  if (isa == instruction_set::automatic) {
    // Walks from the back, so avx512 is asked before avx2; scalar's check is always true, so
    // automatic returns from this loop.
    for (std::size_t n = std::size(table); n-- > 0;) {
      if (table[n].supported()) return &table[n];
    }
  }
  for (const instruction_set_entry& entry : table) {
    if (entry.isa == isa) return &entry;
  }
  return nullptr;
}

}  // namespace detail

bool instruction_set_supported(instruction_set isa) noexcept {
  const detail::instruction_set_entry* entry = detail::instruction_set_of(isa);
  // A set without a row gives null, so the pointer is tested before the call through it.
  return entry != nullptr && entry->supported();
}

}  // namespace collision
