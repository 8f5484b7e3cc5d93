// The distinct odd prime factors of every numerator, with what a divisibility test by multiplication needs.
#pragma once

#include <cstdint>
#include <vector>

namespace collision::detail {

// For an odd prime p, j is a multiple of p exactly when j * inverse (mod 2^32) <= limit, with
// inverse = p^-1 mod 2^32 and limit = floor((2^32 - 1) / p): multiplication by the inverse maps the
// multiples of p, and only them, onto 0 .. limit.
struct odd_prime_test {
  std::uint32_t inverse;
  std::uint32_t limit;
};

// i and j are coprime exactly when they are not both even and no odd prime of i divides j.
class prime_filter {
 public:
  // Factors every i in 1 .. limit.
  explicit prime_filter(std::uint32_t limit);

  // The tests for the distinct odd primes of i, 1 <= i <= limit: tests_begin(i) .. tests_end(i).
  const odd_prime_test* tests_begin(std::uint32_t i) const noexcept { return &tests_[offsets_[i]]; }
  const odd_prime_test* tests_end(std::uint32_t i) const noexcept { return &tests_[offsets_[i + 1]]; }

  // Whether i/j is in lowest terms, 1 <= i <= limit, j >= 1: one pair at a time (the row kernels
  // apply the same tests many columns at once).
  bool coprime(std::uint32_t i, std::uint32_t j) const noexcept {
    if (((i | j) & 1) == 0) return false;
    for (const odd_prime_test* t = tests_begin(i); t != tests_end(i); ++t) {
      if (j * t->inverse <= t->limit) return false;
    }
    return true;
  }

 private:
  std::vector<std::uint32_t> offsets_;
  std::vector<odd_prime_test> tests_;
};

}  // namespace collision::detail
