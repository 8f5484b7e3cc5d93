// The distinct odd prime factors of every numerator, with what a divisibility test by multiplication needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace collision::detail {

// For an odd prime p, j is a multiple of p exactly when j * inverse (mod 2^32) <= limit, with
// inverse = p^-1 mod 2^32 and limit = floor((2^32 - 1) / p): multiplication by the inverse maps the
// multiples of p, and only them, onto 0 .. limit.
struct odd_prime_test {
  std::uint32_t inverse;
  std::uint32_t limit;
};

// The largest number of distinct odd primes of a numerator up to 2^24:
// 3 * 5 * ... * 19 <= 2^24 < 3 * 5 * ... * 23.
inline constexpr int max_odd_primes = 7;
static_assert(3 * 5 * 7 * 11 * 13 * 17 * 19 <= (1 << 24) && 3LL * 5 * 7 * 11 * 13 * 17 * 19 * 23 > (1 << 24));

// Whether one of the odd primes tests_begin .. tests_end divides j. Always inlined, as are the
// accessors below: the row kernels call them from code built for other instruction sets, and no
// out-of-line copy may exist for the linker to share between those builds.
[[gnu::always_inline]] inline bool divisible_by_any(const odd_prime_test* tests_begin,
                                                    const odd_prime_test* tests_end, std::uint32_t j) noexcept {
  for (const odd_prime_test* t = tests_begin; t != tests_end; ++t) {
    if (j * t->inverse <= t->limit) return true;
  }
  return false;
}

// Where a filter's arrays are written, when something else keeps them (memory that several
// processes map, say).
class array_placer {
 public:
  // `bytes` of memory, aligned for any array, that every thread may write at once and that
  // outlives the filter; or null, and the filter allocates the array itself.
  virtual void* place(std::size_t bytes) = 0;

 protected:
  ~array_placer() = default;
};

// i and j are coprime exactly when they are not both even and no odd prime of i divides j.
class prime_filter {
 public:
  // Factors every i in 1 .. limit, on up to `threads` threads; the arrays are the same at any
  // thread count. With a placer, the offsets and then the tests are written where it places
  // them, each array that it does not place allocated here.
  explicit prime_filter(std::uint32_t limit, unsigned threads = 1, array_placer* placer = nullptr);
  // A filter that reads the arrays of one made for the same limit, kept elsewhere (as
  // offsets_data() and tests_data() give them) and not owned: they must outlive it.
  prime_filter(std::uint32_t limit, const std::uint32_t* offsets, const odd_prime_test* tests);
  prime_filter(const prime_filter&) = delete;  // the data pointers may point into this object's arrays
  prime_filter& operator=(const prime_filter&) = delete;

  // The arrays: offsets_size() offsets, limit + 2, numerator i's tests starting at offsets[i]
  // (offsets[0] = offsets[1] = 0); tests_size() tests, one past every numerator's, left zero.
  const std::uint32_t* offsets_data() const noexcept { return offsets_data_; }
  std::size_t offsets_size() const noexcept { return offsets_size_; }
  const odd_prime_test* tests_data() const noexcept { return tests_data_; }
  std::size_t tests_size() const noexcept { return tests_size_; }

  // The tests for the distinct odd primes of i, 1 <= i <= limit: tests_begin(i) .. tests_end(i).
  [[gnu::always_inline]] const odd_prime_test* tests_begin(std::uint32_t i) const noexcept {
    return tests_data_ + offsets_data_[i];
  }
  [[gnu::always_inline]] const odd_prime_test* tests_end(std::uint32_t i) const noexcept {
    return tests_data_ + offsets_data_[i + 1];
  }

  // Whether i/j is in lowest terms, 1 <= i <= limit, j >= 1: one pair at a time (the row kernels
  // apply the same tests many columns at once).
  bool coprime(std::uint32_t i, std::uint32_t j) const noexcept {
    return ((i | j) & 1) != 0 && !divisible_by_any(tests_begin(i), tests_end(i), j);
  }

 private:
  // Empty in a filter that views arrays kept elsewhere, or for an array placed.
  std::unique_ptr<std::uint32_t[]> owned_offsets_;
  std::unique_ptr<odd_prime_test[]> owned_tests_;
  std::size_t offsets_size_ = 0;
  std::size_t tests_size_ = 0;
  // The arrays, owned or not, read through plain pointers so that no member function of a
  // standard container is instantiated in the kernels' translation units.
  const std::uint32_t* offsets_data_ = nullptr;
  const odd_prime_test* tests_data_ = nullptr;
};

}  // namespace collision::detail
