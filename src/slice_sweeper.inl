// The body of the slice sweeper, included once per instruction set inside a namespace of its own.
//
// Requires, before inclusion: namespace collision::detail::<isa>_isa opened, and at most one of
// COLLISION_KERNEL_AVX2 / COLLISION_KERNEL_AVX512 defined. Nothing here may be an inline function
// or template shared with another translation unit, since each copy is compiled with other flags;
// the few shared helpers it calls (prime_filter.hpp) are always inlined.

// A quotient's key in binary32: the hardware division is the one rounding of the exact i/j.
struct binary32_quotient {
  static std::uint32_t key(std::uint32_t i, std::uint32_t j) noexcept {
    return __builtin_bit_cast(std::uint32_t, static_cast<float>(i) / static_cast<float>(j));
  }
};

// A quotient's key in a narrower format: binary64 division, then one rounding (format_rounding.hpp).
template <int format_precision, int format_min_exponent>
struct narrow_quotient {
  static constexpr int precision = format_precision;
  static constexpr int min_exponent = format_min_exponent;
  static std::uint32_t key(std::uint32_t i, std::uint32_t j) noexcept {
    return round_to_key(static_cast<double>(i) / static_cast<double>(j), precision, min_exponent);
  }
};

struct column_range {
  std::uint32_t first;  // empty when first > last
  std::uint32_t last;
};

// Whether i/j rounds to key_first or above, and to key_last or below: exact (see slice_task).
static bool reaches_lower(const slice_task& s, double row, std::uint32_t j) noexcept {
  const double product = j * s.lower_boundary;
  return row > product || (row == product && s.lower_tie_inside);
}
static bool within_upper(const slice_task& s, double row, std::uint32_t j) noexcept {
  const double product = j * s.upper_boundary;
  return row < product || (row == product && s.upper_tie_inside);
}

// The columns j of row i whose quotient lands in the slice, from the reciprocals of the
// boundaries. For a boundary b = M * 2^e with M < 2^25, i - j*b is a multiple of 2^e, so when
// i/b is not an integer it lies at least 1/M > 2^-25 from every integer, while i * fl(1/b) is
// within 2^-52 * i/b <= 2^-28 of it: the floor is exact. When i/b is an integer (a tie), the
// product may fall just short, which one exact comparison detects.
static column_range columns_in_slice(const slice_task& s, std::uint32_t i, std::uint32_t limit,
                                     double inverse_lower, double inverse_upper) noexcept {
  const double row = i;
  const double beyond = static_cast<double>(limit) + 1;
  // last: the largest j <= limit whose quotient is at least key_first (0 if none).
  double below_lower = row * inverse_lower;
  below_lower = below_lower < beyond ? static_cast<double>(static_cast<std::uint32_t>(below_lower)) : beyond;
  if ((below_lower + 1) * s.lower_boundary == row) below_lower += 1;  // now floor(i / lower_boundary)
  if (below_lower * s.lower_boundary == row && !s.lower_tie_inside) below_lower -= 1;
  const std::uint32_t last = below_lower > limit ? limit : static_cast<std::uint32_t>(below_lower);
  // first: the smallest j >= 1 whose quotient is at most key_last (limit + 1 if none).
  double below_upper = row * inverse_upper;
  below_upper = below_upper < beyond ? static_cast<double>(static_cast<std::uint32_t>(below_upper)) : beyond;
  if ((below_upper + 1) * s.upper_boundary == row) below_upper += 1;  // now floor(i / upper_boundary)
  double first = below_upper + 1;
  if (below_upper * s.upper_boundary == row && s.upper_tie_inside) first = below_upper;
  first = first < 1 ? 1 : (first > beyond ? beyond : first);
  return {static_cast<std::uint32_t>(first), last};
}

// The columns of row i + 1 from those of row i: both ends only move up as i grows, and by at
// most one column when the slice lies above 1, so two exact comparisons settle them.
static void advance_columns(const slice_task& s, std::uint32_t next_row, std::uint32_t limit,
                            column_range& columns) noexcept {
  const double row = next_row;
  while (columns.last < limit && reaches_lower(s, row, columns.last + 1)) ++columns.last;
  while (columns.first <= limit && !within_upper(s, row, columns.first)) ++columns.first;
}

// The step between the columns worth testing in row i: 2 when i is even, since i/j with both
// even is never in lowest terms, and `first` then moves to the first odd column.
static std::uint32_t column_step(std::uint32_t i, std::uint32_t& first) noexcept {
  if ((i & 1) != 0) return 1;
  first |= 1;
  return 2;
}

// Counts the reduced fractions i/j, j = first .. last, on their cells, in ascending j.
template <class Quotient, class Counter>
static void count_row_scalar(std::uint32_t i, std::uint32_t first, std::uint32_t last,
                             const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                             Counter* cells, std::uint32_t key_base, std::uint64_t& highest,
                             record_table& records) noexcept {
  const std::uint32_t step = column_step(i, first);
  for (std::uint32_t j = first; j <= last; j += step) {
    if (divisible_by_any(tests_begin, tests_end, j)) continue;
    Counter& cell = cells[Quotient::key(i, j) - key_base];
    ++cell;
    if (cell > highest) {
      highest = cell;
      records.offer(highest, i, j);
    }
  }
}

#if defined(COLLISION_KERNEL_AVX2) || defined(COLLISION_KERNEL_AVX512)
// The divisibility tests of row i in eight lanes each (at most seven odd primes below 2^24);
// returns how many there are.
static int broadcast_prime_tests(const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                                 __m256i* inverse, __m256i* limit) noexcept {
  const int primes = static_cast<int>(tests_end - tests_begin);
  for (int p = 0; p < primes; ++p) {
    inverse[p] = _mm256_set1_epi32(static_cast<int>(tests_begin[p].inverse));
    limit[p] = _mm256_set1_epi32(static_cast<int>(tests_begin[p].limit));
  }
  return primes;
}
#endif

#if defined(COLLISION_KERNEL_AVX2)
// The counts of one vector of columns, without a branch per lane: lanes that are not reduced
// fractions (or lie past the row) count on scratch cells cells[-lanes .. -1] instead, which are
// cleared again. Only when some lane may have raised the slice's highest count are the lanes
// replayed in ascending j, so that the first pair to reach a count is the one offered.
template <class Counter, int lanes>
static void count_lanes(Counter* cells, const std::int32_t* index, Counter* after, unsigned coprime,
                        std::uint32_t i, std::uint32_t j, std::uint32_t step, std::uint64_t& highest,
                        record_table& records) noexcept {
  Counter top = 0;
  for (int lane = 0; lane < lanes; ++lane) {
    const Counter count = ++cells[index[lane]];
    after[lane] = count;
    top = count > top ? count : top;
  }
  for (int lane = 1; lane <= lanes; ++lane) cells[-lane] = 0;
  if (top <= highest) return;
  for (int lane = 0; lane < lanes; ++lane) {
    if (((coprime >> lane) & 1) != 0 && after[lane] > highest) {
      highest = after[lane];
      records.offer(highest, i, j + static_cast<std::uint32_t>(lane) * step);
    }
  }
}
#endif

#if defined(COLLISION_KERNEL_AVX512)
// Counts a run of packed fractions: cells packed_cell[0 .. packed), which came from `vectors`
// vectors of `lanes` columns with the given masks, starting at column run_first. The loop has no
// branch per fraction; only when the run may have raised the slice's highest count are its
// fractions replayed in ascending j, so that the first pair to reach a count is the one offered.
template <class Counter, int lanes>
static void count_packed_run(Counter* cells, const std::int32_t* packed_cell, int packed, Counter* after,
                             const unsigned* masks, int vectors, std::uint32_t i, std::uint32_t run_first,
                             std::uint32_t step, std::uint64_t& highest, record_table& records) noexcept {
  Counter top = 0;
  for (int f = 0; f < packed; ++f) {
    const Counter count = ++cells[packed_cell[f]];
    after[f] = count;
    top = count > top ? count : top;
  }
  if (top <= highest) return;
  int f = 0;
  for (int v = 0; v < vectors; ++v) {
    for (unsigned mask = masks[v]; mask != 0; mask &= mask - 1, ++f) {
      if (after[f] > highest) {
        highest = after[f];
        const std::uint32_t lane = static_cast<std::uint32_t>(__builtin_ctz(mask));
        records.offer(highest, i, run_first + (lanes * static_cast<std::uint32_t>(v) + lane) * step);
      }
    }
  }
}

// Sixteen columns at a time: the divisibility tests and the divisions in vector lanes, then the
// counts.
template <class Counter>
static void count_row_binary32(std::uint32_t i, std::uint32_t first, std::uint32_t last,
                               const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                               Counter* cells, std::uint32_t key_base, std::uint64_t& highest,
                               record_table& records) noexcept {
  // A few columns cost less one by one than the setting up of the vectors.
  constexpr std::uint32_t shortest_vector_row = 6;
  if (last - first < shortest_vector_row) {
    count_row_scalar<binary32_quotient>(i, first, last, tests_begin, tests_end, cells, key_base, highest, records);
    return;
  }
  const std::uint32_t step = column_step(i, first);
  const int primes = static_cast<int>(tests_end - tests_begin);
  __m512i inverse[8];
  __m512i limit[8];
  for (int p = 0; p < primes; ++p) {
    inverse[p] = _mm512_set1_epi32(static_cast<int>(tests_begin[p].inverse));
    limit[p] = _mm512_set1_epi32(static_cast<int>(tests_begin[p].limit));
  }
  const __m512 numerator = _mm512_set1_ps(static_cast<float>(i));
  const __m512i lanes = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(static_cast<int>(step)));
  // Columns as floats too: integers up to 2^24 and their sums are exact.
  const __m512 float_lanes = _mm512_mul_ps(
      _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_ps(static_cast<float>(step)));
  const __m512i base = _mm512_set1_epi32(static_cast<int>(key_base));
  // The cells of the reduced fractions of a run of vectors are packed by compression, then
  // counted by count_packed_run.
  constexpr int run_vectors = 32;
  alignas(64) std::int32_t packed_cell[run_vectors * 16 + 16];
  Counter after[run_vectors * 16];
  unsigned masks[run_vectors];
  std::uint32_t j = first;
  while (j <= last) {
    const std::uint32_t run_first = j;
    int packed = 0;
    int vectors = 0;
    // The last vector is cut by a mask; its lanes past `last` divide harmlessly and count nothing.
    for (; vectors < run_vectors && j <= last; ++vectors, j += 16 * step) {
      const std::uint32_t lanes_left = ((last - j) >> (step - 1)) + 1;  // step is 1 or 2
      __mmask16 coprime = lanes_left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << lanes_left) - 1);
      const __m512i column = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j)), lanes);
      for (int p = 0; p < primes; ++p) {
        coprime &= _mm512_cmpgt_epu32_mask(_mm512_mullo_epi32(column, inverse[p]), limit[p]);
      }
      const __m512 denominator = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(j)), float_lanes);
      const __m512 quotient = _mm512_div_ps(numerator, denominator);
      const __m512i cell = _mm512_sub_epi32(_mm512_castps_si512(quotient), base);
      // Compression into a register, then a plain store: compressing straight to memory is slow
      // on some processors.
      _mm512_storeu_si512(packed_cell + packed, _mm512_maskz_compress_epi32(coprime, cell));
      masks[vectors] = coprime;
      packed += __builtin_popcount(coprime);
    }
    count_packed_run<Counter, 16>(cells, packed_cell, packed, after, masks, vectors, i, run_first, step, highest,
                                  records);
  }
}

// Eight columns at a time for the narrower formats: binary64 division, then the one rounding of
// round_to_key in 64-bit lanes (format_rounding.hpp), then the counts as above.
template <class Quotient, class Counter>
static void count_row_narrow(std::uint32_t i, std::uint32_t first, std::uint32_t last,
                             const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                             Counter* cells, std::uint32_t key_base, std::uint64_t& highest,
                             record_table& records) noexcept {
  constexpr std::uint32_t shortest_vector_row = 4;
  if (last - first < shortest_vector_row) {
    count_row_scalar<Quotient>(i, first, last, tests_begin, tests_end, cells, key_base, highest, records);
    return;
  }
  const std::uint32_t step = column_step(i, first);
  __m256i inverse[8];
  __m256i limit[8];
  const int primes = broadcast_prime_tests(tests_begin, tests_end, inverse, limit);
  const __m512d numerator = _mm512_set1_pd(static_cast<double>(i));
  const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<int>(step)));
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i fraction_mask = _mm512_set1_epi64((std::int64_t{1} << 52) - 1);
  const __m512i implicit_bit = _mm512_set1_epi64(std::int64_t{1} << 52);
  const __m512i bias = _mm512_set1_epi64(1023);
  const __m512i min_exponent = _mm512_set1_epi64(Quotient::min_exponent);
  const __m512i normal_shift = _mm512_set1_epi64(52 - (Quotient::precision - 1));
  const __m512i base = _mm512_set1_epi64(key_base);
  constexpr int run_vectors = 64;
  alignas(64) std::int32_t packed_cell[run_vectors * 8 + 8];
  Counter after[run_vectors * 8];
  unsigned masks[run_vectors];
  std::uint32_t j = first;
  while (j <= last) {
    const std::uint32_t run_first = j;
    int packed = 0;
    int vectors = 0;
    for (; vectors < run_vectors && j <= last; ++vectors, j += 8 * step) {
      const std::uint32_t lanes_left = ((last - j) >> (step - 1)) + 1;  // step is 1 or 2
      __mmask8 coprime = lanes_left >= 8 ? 0xFF : static_cast<__mmask8>((1u << lanes_left) - 1);
      const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(j)), lanes);
      for (int p = 0; p < primes; ++p) {
        coprime &= _mm256_cmpgt_epu32_mask(_mm256_mullo_epi32(column, inverse[p]), limit[p]);
      }
      const __m512i bits = _mm512_castpd_si512(_mm512_div_pd(numerator, _mm512_cvtepu32_pd(column)));
      const __m512i exponent = _mm512_sub_epi64(_mm512_srli_epi64(bits, 52), bias);
      const __m512i significand = _mm512_or_si512(_mm512_and_si512(bits, fraction_mask), implicit_bit);
      const __m512i target_exponent = _mm512_max_epi64(exponent, min_exponent);
      const __m512i shift = _mm512_add_epi64(normal_shift, _mm512_sub_epi64(target_exponent, exponent));
      __m512i rounded = _mm512_srlv_epi64(significand, shift);
      const __m512i remainder =
          _mm512_and_si512(significand, _mm512_sub_epi64(_mm512_sllv_epi64(one, shift), one));
      const __m512i half = _mm512_sllv_epi64(one, _mm512_sub_epi64(shift, one));
      const __mmask8 up = _mm512_cmpgt_epu64_mask(remainder, half) |
                          (_mm512_cmpeq_epu64_mask(remainder, half) & _mm512_test_epi64_mask(rounded, one));
      rounded = _mm512_mask_add_epi64(rounded, up, rounded, one);
      const __m512i key = _mm512_add_epi64(
          _mm512_slli_epi64(_mm512_sub_epi64(target_exponent, min_exponent), Quotient::precision - 1), rounded);
      const __m256i cell = _mm512_cvtepi64_epi32(_mm512_sub_epi64(key, base));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed_cell + packed), _mm256_maskz_compress_epi32(coprime, cell));
      masks[vectors] = coprime;
      packed += __builtin_popcount(coprime);
    }
    count_packed_run<Counter, 8>(cells, packed_cell, packed, after, masks, vectors, i, run_first, step, highest,
                                 records);
  }
}
#elif defined(COLLISION_KERNEL_AVX2)
// Eight columns at a time, as the sixteen-lane kernel. An unsigned a <= b is min(a, b) == a.
template <class Counter>
static void count_row_binary32(std::uint32_t i, std::uint32_t first, std::uint32_t last,
                               const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                               Counter* cells, std::uint32_t key_base, std::uint64_t& highest,
                               record_table& records) noexcept {
  constexpr std::uint32_t shortest_vector_row = 4;
  if (last - first < shortest_vector_row) {
    count_row_scalar<binary32_quotient>(i, first, last, tests_begin, tests_end, cells, key_base, highest, records);
    return;
  }
  const std::uint32_t step = column_step(i, first);
  __m256i inverse[8];
  __m256i limit[8];
  const int primes = broadcast_prime_tests(tests_begin, tests_end, inverse, limit);
  const __m256 numerator = _mm256_set1_ps(static_cast<float>(i));
  const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<int>(step)));
  const __m256i base = _mm256_set1_epi32(static_cast<int>(key_base));
  const __m256i scratch = _mm256_setr_epi32(-8, -7, -6, -5, -4, -3, -2, -1);
  const __m256i all_lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) std::int32_t index[8];
  Counter after[8];
  // The last vector is cut by a mask, as in the sixteen-lane kernel.
  for (std::uint32_t j = first; j <= last; j += 8 * step) {
    const std::uint32_t lanes_left = ((last - j) >> (step - 1)) + 1;  // step is 1 or 2
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(j)), lanes);
    __m256i excluded = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes_left)), all_lanes);
    excluded = _mm256_xor_si256(excluded, _mm256_set1_epi32(-1));
    for (int p = 0; p < primes; ++p) {
      const __m256i product = _mm256_mullo_epi32(column, inverse[p]);
      excluded = _mm256_or_si256(excluded, _mm256_cmpeq_epi32(_mm256_min_epu32(product, limit[p]), product));
    }
    const __m256 quotient = _mm256_div_ps(numerator, _mm256_cvtepi32_ps(column));
    const __m256i cell = _mm256_sub_epi32(_mm256_castps_si256(quotient), base);
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_blendv_epi8(cell, scratch, excluded));
    const unsigned coprime = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(excluded))) & 0xFFu;
    count_lanes<Counter, 8>(cells, index, after, coprime, i, j, step, highest, records);
  }
}
#else
template <class Counter>
static void count_row_binary32(std::uint32_t i, std::uint32_t first, std::uint32_t last,
                               const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                               Counter* cells, std::uint32_t key_base, std::uint64_t& highest,
                               record_table& records) noexcept {
  count_row_scalar<binary32_quotient>(i, first, last, tests_begin, tests_end, cells, key_base, highest, records);
}
#endif

#if !defined(COLLISION_KERNEL_AVX512)
template <class Quotient, class Counter>
static void count_row_narrow(std::uint32_t i, std::uint32_t first, std::uint32_t last,
                             const odd_prime_test* tests_begin, const odd_prime_test* tests_end,
                             Counter* cells, std::uint32_t key_base, std::uint64_t& highest,
                             record_table& records) noexcept {
  count_row_scalar<Quotient>(i, first, last, tests_begin, tests_end, cells, key_base, highest, records);
}
#endif

// The whole slice, rows ascending (see slice_sweeper.hpp).
template <class Quotient, class Counter>
static slice_outcome sweep_slice_as(const slice_task& s, const sweep_context& context, void* storage) noexcept {
  const std::uint32_t limit = context.limit;
  slice_outcome outcome;
  const std::uint64_t estimate = static_cast<std::uint64_t>(s.estimated_pairs);
  std::uint64_t reported = 0;
  // Progress counts the estimated pairs of the rows behind: a slice swept to its last row adds
  // exactly its estimate, a pruned one only the rows it swept.
  const auto report_through = [&](std::uint32_t rows_done) {
    std::uint64_t now = static_cast<std::uint64_t>(estimated_pairs_in_rows(s, limit, 0, rows_done));
    if (now > estimate || rows_done == limit) now = estimate;
    if (now > reported) {
      if (context.progress != nullptr) report_progress(context.progress, now - reported);
      reported = now;
      outcome.work = now;
    }
  };

  std::uint64_t highest_relevant = s.count_bound;
  std::uint32_t rows_needed = context.prune ? last_row_needed(s, context, 0, 0, highest_relevant) : s.row_last;
  if (rows_needed == 0) return outcome;
  Counter* cells = static_cast<Counter*>(storage) + scratch_cells;
  const std::uint32_t cell_count = s.key_last - s.key_first + 1;  // zero, as the last slice left them

  const double inverse_lower = 1.0 / s.lower_boundary;
  const double inverse_upper = 1.0 / s.upper_boundary;
  std::uint64_t highest = 0;
  // Pruning is decided every so many rows: often enough to stop soon after the shared table
  // allows it, rarely enough that the scan of the table costs nothing next to the rows. Long rows
  // (a million columns at N = 10^6) bring the check forward after so many pairs, so that a stop
  // asked for is seen within milliseconds.
  constexpr std::uint32_t check_interval = 64;
  constexpr std::uint64_t check_pairs = std::uint64_t{1} << 22;
  std::uint64_t pairs_at_check = 0;
  bool stopped = false;
  // Above 1 most rows of a slice hold no column or one: the columns are carried from row to row,
  // and a run of empty rows is skipped at once.
  const bool carry_columns = s.lower_boundary >= 1;
  std::uint32_t next_check = s.row_first + check_interval;
  std::uint32_t i = s.row_first;
  column_range columns = columns_in_slice(s, i, limit, inverse_lower, inverse_upper);
  for (;;) {
    if (columns.first <= columns.last) {
      outcome.pairs_visited += columns.last - columns.first + 1;
      const odd_prime_test* tests_begin = context.primes->tests_begin(i);
      const odd_prime_test* tests_end = context.primes->tests_end(i);
      if constexpr (__is_same(Quotient, binary32_quotient)) {
        count_row_binary32(i, columns.first, columns.last, tests_begin, tests_end, cells, s.key_first, highest,
                           *context.records);
      } else {
        count_row_narrow<Quotient>(i, columns.first, columns.last, tests_begin, tests_end, cells, s.key_first,
                                   highest, *context.records);
      }
    } else if (carry_columns) {
      // Empty until column last + 1 reaches key_first: at the first row above
      // (last + 1) * lower_boundary, or on it when the tie rounds up (an exact product).
      if (columns.last >= limit) break;
      const double product = (columns.last + 1) * s.lower_boundary;
      const double below = std::floor(product);
      const double entry = below + ((product == below && s.lower_tie_inside) ? 0.0 : 1.0);
      i = entry > s.row_last ? s.row_last : static_cast<std::uint32_t>(entry) - 1;  // rows through i are done
    }
    if (i >= next_check || outcome.pairs_visited - pairs_at_check >= check_pairs) {
      if (context.stop != nullptr && context.stop->load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      if (context.prune) rows_needed = last_row_needed(s, context, i, highest, highest_relevant);
      report_through(i);
      next_check = i + check_interval;
      pairs_at_check = outcome.pairs_visited;
    }
    if (i >= s.row_last || i >= rows_needed) break;
    ++i;
    if (carry_columns) {
      advance_columns(s, i, limit, columns);
    } else {
      columns = columns_in_slice(s, i, limit, inverse_lower, inverse_upper);
    }
  }
  if (!stopped) report_through(context.prune ? i : limit);

  // The figures, and the counters left zero for the next slice, in one pass. Blocks keep the
  // sums in 32 bits, which vectorises: a block of 2^16 cells holds at most 2^16 * count_bound
  // fractions, and only 16-bit counters (count_bound <= 2^16 - 1) take this path.
  constexpr std::uint32_t block = 1u << 16;
  for (std::uint32_t start = 0; start < cell_count; start += block) {
    const std::uint32_t end = cell_count - start < block ? cell_count : start + block;
    if constexpr (sizeof(Counter) == 2) {
      std::uint32_t sum = 0;
      std::uint32_t occupied = 0;
      for (std::uint32_t c = start; c < end; ++c) {
        sum += cells[c];
        occupied += cells[c] != 0;
        cells[c] = 0;
      }
      outcome.reduced_fractions += sum;
      outcome.distinct_quotients += occupied;
    } else {
      for (std::uint32_t c = start; c < end; ++c) {
        outcome.reduced_fractions += cells[c];
        outcome.distinct_quotients += cells[c] != 0;
        cells[c] = 0;
      }
    }
  }
  outcome.finished = !stopped;
  return outcome;
}

template <class Quotient>
static slice_outcome sweep_slice_in(const slice_task& s, const sweep_context& context, void* storage,
                                    int counter_bytes) noexcept {
  switch (counter_bytes) {
    case 2: return sweep_slice_as<Quotient, std::uint16_t>(s, context, storage);
    case 4: return sweep_slice_as<Quotient, std::uint32_t>(s, context, storage);
    default: return sweep_slice_as<Quotient, std::uint64_t>(s, context, storage);
  }
}

slice_outcome sweep_slice(const slice_task& s, const sweep_context& context, void* storage, int counter_bytes) {
  switch (context.format) {
    // The precisions and smallest exponents of format_info, as template arguments.
    case number_format::bfloat16: return sweep_slice_in<narrow_quotient<8, -126>>(s, context, storage, counter_bytes);
    case number_format::binary16: return sweep_slice_in<narrow_quotient<11, -14>>(s, context, storage, counter_bytes);
    default: return sweep_slice_in<binary32_quotient>(s, context, storage, counter_bytes);
  }
}
