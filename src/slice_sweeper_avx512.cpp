// The slice sweeper built for AVX-512, sixteen lanes.
#define COLLISION_KERNEL_AVX512 1

// GCC 12 reports the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics (_mm512_undefined_*) as possibly uninitialized; the kernels have no such reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "format_rounding.hpp"
#include "slice_task.hpp"
#include "slice_sweeper.hpp"

namespace collision::detail::avx512_isa {
#include "slice_sweeper.inl"
}  // namespace collision::detail::avx512_isa
