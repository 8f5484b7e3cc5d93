// The line counters for AVX-512: sixteen binary32 quotients, or eight narrow ones, per block.

// GCC 12 reports the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics (_mm512_undefined_*) as possibly uninitialized, or where it inlines them into
// constants (narrow_block_keys) as uninitialized; the kernels have no such reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "kernels/entry_points.hpp"
#include "kernels/slice_walk-inl.hpp"

namespace collision::detail {
namespace {


// Sixteen binary32 fractions of a line: the divisibility tests by multiplication with the
// inverses, the hardware divisions, the cells packed by compression. Along a row (by_columns
// false) the numerator is fixed and the lanes hold columns; by columns the denominator is fixed and
// the lanes hold rows. `fixed_primes` is the number of odd primes of the fixed term when it is
// known at compile time (-1 when not): the tests then need no loop.
template <int fixed_primes, bool by_columns>
struct binary32_lanes {
  static constexpr int width = 16;
  // 63 blocks of 16 and one of slack fill the packing room: a row of the default slices (about a
  // thousand columns near 1, see default_slice_cells) is then counted in one run, with one exit
  // from the count loop instead of two.
  static constexpr int run_blocks = 63;
  static constexpr bool cells_repeat = false;

  binary32_lanes(const line_span& line, std::uint32_t key_base) noexcept
      : fixed(_mm512_set1_ps(static_cast<float>(line.fixed))),
        base(_mm512_set1_epi32(static_cast<int>(key_base))),
        primes(fixed_primes >= 0 ? fixed_primes : static_cast<int>(line.tests_end - line.tests_begin)) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // lane * step as a shift, step being 1 or 2: a multiply would delay the line's first block.
    lane_offsets = _mm512_sll_epi32(lane, _mm_cvtsi32_si128(static_cast<int>(line.step - 1)));
    for (int p = 0; p < primes; ++p) {
      inverse[p] = _mm512_set1_epi32(static_cast<int>(line.tests_begin[p].inverse));
      limit[p] = _mm512_set1_epi32(static_cast<int>(line.tests_begin[p].limit));
    }
  }

  unsigned pack(std::uint32_t m, unsigned live, std::int32_t* out) const noexcept {
    const __m512i moving = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(m)), lane_offsets);
    __mmask16 coprime = static_cast<__mmask16>(live);
    for (int p = 0; p < (fixed_primes >= 0 ? fixed_primes : primes); ++p) {
      coprime = _mm512_mask_cmpgt_epu32_mask(coprime, _mm512_mullo_epi32(moving, inverse[p]), limit[p]);
    }
    // Every live lane holds a term up to 2^24, which converts to binary32 exactly.
    const __m512 moving_terms = _mm512_cvtepi32_ps(moving);
    const __m512 quotient = by_columns ? _mm512_div_ps(moving_terms, fixed) : _mm512_div_ps(fixed, moving_terms);
    const __m512i cell = _mm512_sub_epi32(_mm512_castps_si512(quotient), base);
    // Compression into a register, then a plain store: compressing straight to memory is slow
    // on some processors.
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(coprime, cell));
    return coprime;
  }

  __m512 fixed;
  __m512i base;
  __m512i lane_offsets;
  int primes;
  __m512i inverse[max_odd_primes];
  __m512i limit[max_odd_primes];
};

// Eight columns of a format other than binary32 to nearest: binary64 division, then the one
// rounding of round_to_key (format_rounding.hpp) in 64-bit lanes. A parametric layout reads its
// fraction bits and smallest exponent from `key`; the others have them as constants.
template <const format_layout& F>
struct narrow_lanes {
  static constexpr int width = 8;
  static constexpr int run_blocks = 64;
  static constexpr bool cells_repeat = true;

  narrow_lanes(const line_span& row, std::uint32_t key_base, const key_rounding& key) noexcept
      : numerator(_mm512_set1_pd(static_cast<double>(row.fixed))),
        base(_mm512_set1_epi64(key_base)),
        min_exponent(_mm512_set1_epi64(F.parametric ? key.min_exponent : F.min_exponent)),
        fraction_shift(_mm512_set1_epi64(52 - (F.parametric ? key.fraction_bits : F.fraction_bits()))),
        fraction_width(_mm_cvtsi32_si128(F.parametric ? key.fraction_bits : F.fraction_bits())),
        primes(static_cast<int>(row.tests_end - row.tests_begin)) {
    column_offsets = _mm256_sll_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                      _mm_cvtsi32_si128(static_cast<int>(row.step - 1)));  // lane * step
    for (int p = 0; p < primes; ++p) {
      inverse[p] = _mm256_set1_epi32(static_cast<int>(row.tests_begin[p].inverse));
      limit[p] = _mm256_set1_epi32(static_cast<int>(row.tests_begin[p].limit));
    }
  }

  unsigned pack(std::uint32_t j, unsigned live, std::int32_t* out) const noexcept {
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(j)), column_offsets);
    __mmask8 coprime = static_cast<__mmask8>(live);
    for (int p = 0; p < primes; ++p) {
      coprime = _mm256_mask_cmpgt_epu32_mask(coprime, _mm256_mullo_epi32(column, inverse[p]), limit[p]);
    }
    // round_to_key, lane by lane.
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i bits = _mm512_castpd_si512(_mm512_div_pd(numerator, _mm512_cvtepu32_pd(column)));
    const __m512i exponent = _mm512_sub_epi64(_mm512_srli_epi64(bits, 52), _mm512_set1_epi64(1023));
    const __m512i significand = _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi64((std::int64_t{1} << 52) - 1)),
                                                _mm512_set1_epi64(std::int64_t{1} << 52));
    // A built-in layout's constants go straight into the instructions, as immediates where they can.
    const __m512i least_exponent = F.parametric ? min_exponent : _mm512_set1_epi64(F.min_exponent);
    const __m512i target_exponent = _mm512_max_epi64(exponent, least_exponent);
    const __m512i shift = _mm512_add_epi64(F.parametric ? fraction_shift : _mm512_set1_epi64(52 - F.fraction_bits()),
                                           _mm512_sub_epi64(target_exponent, exponent));
    __m512i rounded = _mm512_srlv_epi64(significand, shift);
    const __m512i remainder = _mm512_and_si512(significand, _mm512_sub_epi64(_mm512_sllv_epi64(one, shift), one));
    const __m512i half = _mm512_sllv_epi64(one, _mm512_sub_epi64(shift, one));
    // rounds_up, lane by lane.
    __mmask8 up;
    if constexpr (F.rounding == rounding_direction::nearest_even) {
      up = _mm512_cmpgt_epu64_mask(remainder, half) |
           (_mm512_cmpeq_epu64_mask(remainder, half) & _mm512_test_epi64_mask(rounded, one));
    } else if constexpr (F.rounding == rounding_direction::nearest_away) {
      up = _mm512_cmpge_epu64_mask(remainder, half);
    } else if constexpr (F.rounding == rounding_direction::toward_zero) {
      up = 0;
    } else {
      up = _mm512_test_epi64_mask(remainder, remainder);
    }
    rounded = _mm512_mask_add_epi64(rounded, up, rounded, one);
    const __m512i field = _mm512_sub_epi64(target_exponent, least_exponent);
    __m512i key;
    if constexpr (F.parametric) {
      key = _mm512_add_epi64(_mm512_sll_epi64(field, fraction_width), rounded);
    } else {
      key = _mm512_add_epi64(_mm512_slli_epi64(field, F.fraction_bits()), rounded);
    }
    const __m256i cell = _mm512_cvtepi64_epi32(_mm512_sub_epi64(key, base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_maskz_compress_epi32(coprime, cell));
    return coprime;
  }

  __m512d numerator;
  __m512i base;
  __m512i min_exponent;
  __m512i fraction_shift;  // 52 - fraction bits
  __m128i fraction_width;  // fraction bits, as a shift count
  __m256i column_offsets;
  int primes;
  __m256i inverse[max_odd_primes];
  __m256i limit[max_odd_primes];
};

struct avx512_lines {
  template <const format_layout& F, bool by_columns, class Counter>
  [[gnu::always_inline]] static void count(const line_span& line, slice_cells<Counter>& slice) noexcept {
    // A few fractions cost less one by one than the setting up of the vectors.
    constexpr std::uint32_t shortest_vector_line = F.hardware_binary32 ? 6 : 4;
    if (line.last - line.first < shortest_vector_line) {
      count_line_scalar<F, by_columns>(line, slice);
    } else if constexpr (F.hardware_binary32) {
      const std::uint32_t key_base = slice.key_base;
      switch (line.tests_end - line.tests_begin) {
        case 0: count_line_in_blocks<by_columns>(line, slice, binary32_lanes<0, by_columns>(line, key_base)); break;
        case 1: count_line_in_blocks<by_columns>(line, slice, binary32_lanes<1, by_columns>(line, key_base)); break;
        case 2: count_line_in_blocks<by_columns>(line, slice, binary32_lanes<2, by_columns>(line, key_base)); break;
        case 3: count_line_in_blocks<by_columns>(line, slice, binary32_lanes<3, by_columns>(line, key_base)); break;
        default: count_line_in_blocks<by_columns>(line, slice, binary32_lanes<-1, by_columns>(line, key_base)); break;
      }
    } else {
      static_assert(!by_columns, "only binary32 slices are swept by columns");
      count_line_in_blocks<false>(line, slice, narrow_lanes<F>(line, slice.key_base, slice.key));
    }
  }
};

}  // namespace

slice_outcome avx512_isa::sweep_slice(const planned_slice& s, const sweep_context& context, void* counters,
                                      int counter_bytes) {
  return sweep_slice_with<avx512_lines>(s, context, counters, counter_bytes);
}

unsigned avx512_isa::narrow_block_keys(number_format format, rounding_direction rounding, std::uint32_t numerator,
                                       std::uint32_t first_column, std::uint32_t step, std::uint32_t* keys) {
  const key_rounding key = key_rounding_of(format);
  return visit_layout(format, rounding, [&]<const format_layout& F>() -> unsigned {
    if constexpr (F.hardware_binary32) {
      return 0;
    } else {
      // A row with no odd primes, so that every lane is kept and packed in place; key_base 0,
      // so that the cells are the keys.
      constexpr int width = narrow_lanes<F>::width;
      const line_span row{numerator, first_column, first_column + (width - 1) * step, step, nullptr, nullptr};
      std::int32_t cells[width];
      narrow_lanes<F>(row, 0, key).pack(first_column, (1u << width) - 1, cells);
      for (int lane = 0; lane < width; ++lane) keys[lane] = static_cast<std::uint32_t>(cells[lane]);
      return width;
    }
  });
}

}  // namespace collision::detail
