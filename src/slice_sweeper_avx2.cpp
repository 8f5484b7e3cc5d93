// The slice sweeper built for AVX2, eight lanes.
#define COLLISION_KERNEL_AVX2 1
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "format_rounding.hpp"
#include "slice_task.hpp"
#include "slice_sweeper.hpp"

namespace collision::detail::avx2_isa {
#include "slice_sweeper.inl"
}  // namespace collision::detail::avx2_isa
