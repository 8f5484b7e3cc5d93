// Factors every numerator once, so that no pair needs a Euclid loop.
#include "tables/prime_filter.hpp"

namespace collision::detail {
namespace {

// The inverse of odd p modulo 2^32 by Newton's iteration: x = p is correct to 3 bits since
// p * p = 1 (mod 8), and each step x * (2 - p * x) doubles the correct bits: 3, 6, 12, 24, 48.
std::uint32_t inverse_mod_2_32(std::uint32_t p) {
  std::uint32_t x = p;
  for (int step = 0; step < 4; ++step) x *= 2 - p * x;
  return x;
}

}  // namespace

prime_filter::prime_filter(std::uint32_t limit) : offsets_(std::size_t{limit} + 2, 0) {
  // 1. Smallest odd prime factor of every i by a sieve (0 for powers of two).
  std::vector<std::uint32_t> smallest(std::size_t{limit} + 1, 0);
  for (std::uint64_t p = 3; p <= limit; p += 2) {
    if (smallest[p] != 0) continue;
    for (std::uint64_t multiple = p; multiple <= limit; multiple += 2 * p) {
      if (smallest[multiple] == 0) smallest[multiple] = static_cast<std::uint32_t>(p);
    }
  }
  // 2. Distinct odd primes of i: strip the factors of two, then peel off smallest primes.
  auto for_each_odd_prime = [&](std::uint32_t i, auto&& visit) {
    std::uint32_t rest = i >> __builtin_ctz(i);
    while (rest > 1) {
      const std::uint32_t p = smallest[rest];
      visit(p);
      while (rest % p == 0) rest /= p;
    }
  };
  // 3. Offsets by counting, then the tests themselves.
  for (std::uint32_t i = 1; i <= limit; ++i) {
    std::uint32_t count = 0;
    for_each_odd_prime(i, [&](std::uint32_t) { ++count; });
    offsets_[i + 1] = offsets_[i] + count;
  }
  tests_.resize(offsets_[std::size_t{limit} + 1] + 1);  // +1: tests_begin(limit) stays in range
  for (std::uint32_t i = 1; i <= limit; ++i) {
    std::uint32_t at = offsets_[i];
    for_each_odd_prime(i, [&](std::uint32_t p) {
      tests_[at++] = {inverse_mod_2_32(p), UINT32_MAX / p};
    });
  }
  offsets_data_ = offsets_.data();
  tests_data_ = tests_.data();
}

}  // namespace collision::detail
