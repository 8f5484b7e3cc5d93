// The line counter for AVX2: eight binary32 quotients per block, along a row or down a column; the
// narrow formats one fraction at a time.
#include <immintrin.h>

#include <array>

#include "kernels/entry_points.hpp"
#include "kernels/slice_walk-inl.hpp"

namespace collision::detail {
namespace {


// AVX2 has no compression: for every mask of eight lanes, the lanes it keeps in ascending order,
// three bits each, for a permutation that moves them to the front.
constexpr std::array<std::uint32_t, 256> packing_order = [] {
  std::array<std::uint32_t, 256> order{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    int kept = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) order[mask] |= lane << (3 * kept++);
    }
  }
  return order;
}();

// Along a row (by_columns false) the numerator is fixed and the lanes hold columns; by columns
// the denominator is fixed and the lanes hold rows.
template <bool by_columns>
struct binary32_lanes {
  static constexpr int width = 8;
  static constexpr int run_blocks = 64;
  static constexpr bool cells_repeat = false;

  binary32_lanes(const line_span& line, std::uint32_t key_base) noexcept
      : fixed(_mm256_set1_ps(static_cast<float>(line.fixed))),
        base(_mm256_set1_epi32(static_cast<int>(key_base))),
        primes(static_cast<int>(line.tests_end - line.tests_begin)) {
    // lane * step as a shift, step being 1 or 2: a multiply would delay the line's first block.
    lane_offsets = _mm256_sll_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                    _mm_cvtsi32_si128(static_cast<int>(line.step - 1)));
    for (int p = 0; p < primes; ++p) {
      inverse[p] = _mm256_set1_epi32(static_cast<int>(line.tests_begin[p].inverse));
      limit[p] = _mm256_set1_epi32(static_cast<int>(line.tests_begin[p].limit));
    }
  }

  unsigned pack(std::uint32_t m, unsigned live, std::int32_t* out) const noexcept {
    const __m256i moving = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(m)), lane_offsets);
    // A multiple of p has moving * inverse <= limit; an unsigned a <= b is min(a, b) == a.
    __m256i divisible = _mm256_setzero_si256();
    for (int p = 0; p < primes; ++p) {
      const __m256i product = _mm256_mullo_epi32(moving, inverse[p]);
      divisible = _mm256_or_si256(divisible, _mm256_cmpeq_epi32(_mm256_min_epu32(product, limit[p]), product));
    }
    const unsigned coprime = live & ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(divisible)));
    // Every live lane holds a term up to 2^24, which converts to binary32 exactly.
    const __m256 moving_terms = _mm256_cvtepi32_ps(moving);
    const __m256 quotient = by_columns ? _mm256_div_ps(moving_terms, fixed) : _mm256_div_ps(fixed, moving_terms);
    const __m256i cell = _mm256_sub_epi32(_mm256_castps_si256(quotient), base);
    const __m256i order = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(packing_order[coprime])), shifts),
        _mm256_set1_epi32(7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(cell, order));
    return coprime;
  }

  __m256 fixed;
  __m256i base;
  __m256i lane_offsets;
  __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  int primes;
  __m256i inverse[max_odd_primes];
  __m256i limit[max_odd_primes];
};

struct avx2_lines {
  template <const format_layout& F, bool by_columns, class Counter>
  [[gnu::always_inline]] static void count(const line_span& line, slice_cells<Counter>& slice) noexcept {
    // A few fractions cost less one by one than the setting up of the vectors.
    constexpr std::uint32_t shortest_vector_line = 4;
    if constexpr (F.hardware_binary32) {
      if (line.last - line.first >= shortest_vector_line) {
        count_line_in_blocks<by_columns>(line, slice, binary32_lanes<by_columns>(line, slice.key_base));
        return;
      }
    }
    count_line_scalar<F, by_columns>(line, slice);
  }
};

}  // namespace

slice_outcome avx2_isa::sweep_slice(const planned_slice& s, const sweep_context& context, void* counters,
                                    int counter_bytes) {
  return sweep_slice_with<avx2_lines>(s, context, counters, counter_bytes);
}

}  // namespace collision::detail
