// The slice sweeper built for AVX-512, sixteen lanes.
#define COLLISION_KERNEL_AVX512 1
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "format_rounding.hpp"
#include "slice_task.hpp"
#include "slice_sweeper.hpp"

namespace collision::detail::avx512_isa {
#include "slice_sweeper.inl"
}  // namespace collision::detail::avx512_isa
